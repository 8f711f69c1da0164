#include "main/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main/os_error.hpp"
#include "main/unique_fd.hpp"

namespace ostrel {

void write_file(const std::string& path, std::string_view content) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        throw_os_error();
    }
    while (!content.empty()) {
        const ssize_t written = ::write(file.get(), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace ostrel
