#include "shell/page_resources.hpp"

namespace rururav::shell {

Result<std::uint32_t> ResourceTable::add(std::shared_ptr<Resource> resource) {
    if (m_resources.size() >= kMaxPageResources)
        return fail("too many native objects held by the page");
    std::uint32_t id = m_next++;
    if (id == 0) id = m_next++;
    m_resources.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<Resource> ResourceTable::find(std::uint32_t id) const {
    const auto it = m_resources.find(id);
    return it == m_resources.end() ? nullptr : it->second;
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<Resource>>> ResourceTable::all() const {
    return {m_resources.begin(), m_resources.end()};
}

bool ResourceTable::close(std::uint32_t id) {
    const auto it = m_resources.find(id);
    if (it == m_resources.end()) return false;
    // Out of the table before it is released.
    auto released = std::move(it->second);
    m_resources.erase(it);
    released.reset();
    return true;
}

void ResourceTable::clear() {
    // Swapped out first: a resource's destructor must not find itself still in the table.
    auto released = std::exchange(m_resources, {});
    released.clear();
}

}  // namespace rururav::shell
