#include "net/move_socket.hpp"

#include <unistd.h>

namespace qz {

namespace {

std::error_code adopt(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  // asio keeps its own record of the non-blocking mode, which a socket made from a descriptor
  // does not have yet (the descriptor itself kept O_NONBLOCK).
  if (!ec) socket.non_blocking(true, ec);
  return ec;
}

}  // namespace

std::error_code move_socket(asio::ip::tcp::socket& socket, asio::io_context& context) {
  std::error_code ec;
  const asio::ip::tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return ec;
  // asio's release() takes the descriptor out of the old context's epoll set (EPOLL_CTL_DEL)
  // without closing it; assign() adds it to the new one (EPOLL_CTL_ADD). asio's reactor locks its
  // registrations (a context made with a concurrency hint of 1 keeps its locks), so the new
  // context's thread may be running meanwhile.
  const int fd = socket.release(ec);
  if (ec) return ec;
  asio::ip::tcp::socket moved(context);
  if (auto failure = adopt(moved, protocol, fd)) {
    (void)moved.release(ec);
    if (adopt(socket, protocol, fd)) {
      (void)socket.release(ec);
      ::close(fd);
    }
    return failure;
  }
  // The moved-to object keeps the new context's registration (asio's move assignment takes over
  // the other object's service).
  socket = std::move(moved);
  return {};
}

}  // namespace qz
