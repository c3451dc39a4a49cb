#include "components/updater/verifier_worker.hpp"

#include <algorithm>
#include <span>

namespace rururav::updater {

VerifierWorker::VerifierWorker(PackageVerifier& verifier) : m_verifier(verifier) {
    // Without a thread nothing is hashed during the download, and the verdict hashes the whole
    // package at the end, as it does for any package it has not seen whole.
    if (auto started = NamedThread::start("package-hash",
                                          [this](const std::stop_token& stop) { run(stop); })) {
        m_thread = std::move(*started);
    }
}

VerifierWorker::~VerifierWorker() {
    if (!m_thread.joinable()) return;
    m_thread.request_stop();
    m_thread.join();
}

void VerifierWorker::received(const std::uint8_t* data, std::size_t size) {
    std::unique_lock lock(m_mutex);
    m_data = data;
    m_size = size;
    if (!m_thread.joinable()) return;
    if (m_resting && m_size - m_hashed >= kWakeBytes) m_news.notify_one();
    if (m_size - m_hashed > kMostBehindBytes) {
        m_download_waiting = true;
        m_idle.wait(lock, [this] { return m_size - m_hashed <= kWakeBytes; });
        m_download_waiting = false;
    }
}

void VerifierWorker::caught_up() {
    std::unique_lock lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_news.notify_one();  // what is left may be less than a wake's worth
    m_idle.wait(lock, [this] { return !m_reading && m_hashed == m_size; });
}

void VerifierWorker::finish() {
    caught_up();
    if (!m_thread.joinable()) return;
    m_thread.request_stop();
    m_thread.join();
}

void VerifierWorker::run(const std::stop_token& stop) {
    std::unique_lock lock(m_mutex);
    // A stop ends the loop before the next batch even when bytes are waiting: after finish() none
    // are, and a refused download's bytes are not worth hashing. Woken without a wake's worth
    // waiting (only caught_up() does that), the worker hashes what there is.
    for (;;) {
        m_resting = true;
        const bool news = m_news.wait(lock, stop, [this] { return m_hashed < m_size; });
        m_resting = false;
        if (!news || stop.stop_requested()) return;
        const std::span<const std::uint8_t> batch(m_data + m_hashed,
                                                  std::min(m_size - m_hashed, kBatchBytes));
        m_reading = true;
        lock.unlock();
        m_verifier.add(batch);
        lock.lock();
        m_reading = false;
        m_hashed += batch.size();
        if (m_hashed == m_size || m_download_waiting) m_idle.notify_all();
    }
}

}  // namespace rururav::updater
