#include "main/capture.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "main/command_error.hpp"
#include "main/dbus_error.hpp"
#include "main/dbus_reply.hpp"
#include "main/frame_buffer.hpp"
#include "main/os_error.hpp"
#include "main/pixel_conversion.hpp"
#include "main/png_writer.hpp"
#include "main/screenshot_service.hpp"
#include "main/script_bridge.hpp"
#include "main/unique_fd.hpp"
#include "main/window_lookup.hpp"

namespace ostrel {
namespace {

// Send and receive buffer of the pixel socket; Linux grants at most net.core.wmem_max and
// rmem_max.
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

ScreenshotResult capture_options() {
    return {{"include-decoration", sdbus::Variant(true)},
            {"include-shadow", sdbus::Variant(false)},
            {"include-cursor", sdbus::Variant(false)},
            {"native-resolution", sdbus::Variant(true)}};
}

ScreenshotResult request_pixels(sdbus::IProxy& screenshot, const std::optional<Window>& window,
                                int write_end) {
    const sdbus::UnixFd pipe(write_end);
    if (window) {
        return call_for<ScreenshotResult>(screenshot, SCREENSHOT_INTERFACE, "CaptureWindow",
                                          window->id, capture_options(), pipe);
    }
    return call_for<ScreenshotResult>(screenshot, SCREENSHOT_INTERFACE, "CaptureActiveWindow",
                                      capture_options(), pipe);
}

void check_raw_type(const ScreenshotResult& result) {
    const auto type = result.find("type");
    if (type == result.end()) {
        throw CommandError("Missing screenshot type");
    }
    if (type->second.peekValueType() != "s") {
        throw CommandError(INCORRECT_TYPE);
    }
    if (type->second.get<std::string>() != "raw") {
        throw CommandError("Unsupported KDE screenshot type");
    }
}

// Fills the buffer from the socket; each read waits at most the socket's receive time-out.
void read_exact(int fd, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error();
        }
        if (got == 0) {
            throw CommandError("failed to fill whole buffer");
        }
        filled += static_cast<std::size_t>(got);
    }
}

UniqueFd create_capture_file(const std::string& directory) {
    const std::string path = join_path(directory, "capture.png");
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file) {
        throw_os_error();
    }
    return file;
}

}  // namespace

std::uint32_t screenshot_u32(const ScreenshotResult& result, const std::string& key) {
    const auto entry = result.find(key);
    if (entry == result.end()) {
        throw CommandError("Missing screenshot " + key);
    }
    if (entry->second.peekValueType() != "u") {
        throw CommandError(INCORRECT_TYPE);
    }
    return entry->second.get<std::uint32_t>();
}

std::optional<Window> capture_window(Connection& connection, const std::string& directory) {
    std::optional<Window> window;
    try {
        window = find_window(connection, directory, std::nullopt);
    } catch (const CommandError&) {
        // Without a window report the active window is captured all the same.
    }

    const auto screenshot = make_screenshot_proxy(connection);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw_os_error();
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const timeval timeout{.tv_sec = PIXEL_READ_TIMEOUT.count(), .tv_usec = 0};
    if (::setsockopt(read_end.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        throw_os_error();
    }
    // With the default buffers of a few hundred KB, a frame of tens of MB crosses in thousands
    // of small steps, each waking the other side. Larger buffers only speed the transfer up, so
    // a system that refuses them (or grants less) just gets the slower transfer.
    const int socket_buffer = SOCKET_BUFFER_BYTES;
    (void)::setsockopt(write_end.get(), SOL_SOCKET, SO_SNDBUF, &socket_buffer,
                       sizeof socket_buffer);
    (void)::setsockopt(read_end.get(), SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);

    const ScreenshotResult result = request_pixels(*screenshot, window, write_end.get());
    // Only the service may hold the write end now, so its closing ends our reads.
    write_end.reset();

    check_raw_type(result);
    const std::uint32_t width = screenshot_u32(result, "width");
    const std::uint32_t height = screenshot_u32(result, "height");
    // Computed in 64 bits: four times a huge width must not wrap into a small stride.
    const std::uint64_t stride =
        result.contains("stride") ? screenshot_u32(result, "stride") : std::uint64_t{width} * 4;
    std::uint64_t size = 0;
    // 4 * width * height can pass 64 bits; wrapped, it would look small enough to read.
    if (__builtin_mul_overflow(stride, std::uint64_t{height}, &size) ||
        size > MAX_SCREENSHOT_BYTES) {
        throw CommandError("Screenshot too large");
    }
    FrameBuffer pixels(size);
    read_exact(read_end.get(), pixels.bytes());
    const std::uint32_t format = screenshot_u32(result, "format");
    const FrameBuffer rgba =
        convert_screenshot_frame(pixels.bytes(), width, height, stride, format);
    // The raw frame is done with; giving it back keeps the encoding's peak a frame lower.
    pixels.release();

    const UniqueFd file = create_capture_file(directory);
    write_png(file.get(), rgba.bytes(), width, height);
    return confirm_same_window(window, connection, directory);
}

}  // namespace ostrel
