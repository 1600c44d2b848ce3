#pragma once
// The failure of the product-stage rule: the chip refuses this image. The
// receive handler clears the channel's `active` before failing it.
#include <exception>
#include <string>
#include <utility>

namespace qv {

class ErrorStateException : public std::exception {
public:
    explicit ErrorStateException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace qv
