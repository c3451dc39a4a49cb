#include "app/run.hpp"

int main() { rururav::app::run(); }
