/*
 * Writes text to a file whole, reporting a failed open or a failed write as the operating system's
 * error.
 */
#include "main/file_io.hpp"

#include <fcntl.h>

#include <cerrno>

#include "main/os_error.hpp"
#include "main/output.hpp"
#include "main/unique_fd.hpp"

namespace ostrel {

void write_file(const std::string& path, std::string_view content) {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        throw_os_error();
    }
    if (const int error = write_all(file.get(), content); error != 0) {
        // write_all returns its error number rather than leaving it in errno, so it is put there
        // for throw_os_error.
        errno = error;
        throw_os_error();
    }
}

}  // namespace ostrel
