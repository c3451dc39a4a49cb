#pragma once

// The native objects that the page shown in a window holds by numeric id. No toolkit: the table
// alone, kept by the window's command channel. Main thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "command/page_object.hpp"

namespace rururav::shell {

// A native object that the page shown in a window holds by a numeric id (an update found by a
// check, an image, a menu or menu item, a tray icon). The table belongs to the page: it is
// emptied when another page is committed, and plugin:resources|close releases one entry. Ids are
// never reused within a window, so an id from an earlier page finds nothing.
using Resource = command::PageObject;

inline constexpr std::size_t kMaxPageResources = 1024;

class ResourceTable {
public:
    // Adds a resource and returns its id (never 0). Fails when the page holds too many.
    [[nodiscard]] Result<std::uint32_t> add(std::shared_ptr<Resource> resource);
    // The resource with that id, or null.
    [[nodiscard]] std::shared_ptr<Resource> find(std::uint32_t id) const;
    // Every resource, by id.
    [[nodiscard]] std::vector<std::pair<std::uint32_t, std::shared_ptr<Resource>>> all() const;
    // Whether a resource with that id existed; it is out of the table before it is released.
    bool close(std::uint32_t id);
    // Releases every resource (the page went); none finds itself in the table while it goes.
    // Ids go on from where they were.
    void clear();
    [[nodiscard]] std::size_t size() const noexcept { return m_resources.size(); }

private:
    std::map<std::uint32_t, std::shared_ptr<Resource>> m_resources;
    std::uint32_t m_next = 1;
};

}  // namespace rururav::shell
