/*
 * Gives an open descriptor a single owner: moving hands it on, and the destructor closes it.
 */
#include "Platform/Files/OpenFolder.h"

#include <unistd.h>
#include <utility>

namespace platformfiles {

OpenFolder::OpenFolder(int descriptor, std::filesystem::path path) : m_descriptor(descriptor), m_path(std::move(path)) {}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)), m_path(std::move(other.m_path))
{
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    // The descriptor held until now passes to `other`, whose destructor closes it.
    std::swap(m_descriptor, other.m_descriptor);
    std::swap(m_path, other.m_path);
    return *this;
}

OpenFolder::~OpenFolder()
{
    // Negative after a failed open or a move.
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

} // namespace platformfiles
