#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <string>

namespace kestrune {

// Starts the desktop's URL opener (xdg-open) for url without waiting for
// it; the child is reaped on `ex` once it exits. When there is no desktop
// (neither DISPLAY nor WAYLAND_DISPLAY) or it cannot be started, the user is
// told to open the address by hand.
void openBrowser(boost::asio::any_io_executor ex, const std::string& url);

// Calls openBrowser after `delay`, on a task of its own.
void openBrowserLater(boost::asio::any_io_executor ex, std::string url,
                      std::chrono::milliseconds delay);

}  // namespace kestrune
