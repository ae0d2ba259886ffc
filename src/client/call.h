// How every use case of the facade runs (inside client/ only).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "base/logger.h"
#include "client/client.h"

namespace orvacloud::client::detail {

// Runs one use case: an escaping error is logged with what was being done
// and becomes the general text for the user.
template <typename T>
Result<T> client_call(const char* what, const std::function<Result<T>()>& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        logger::logger().exception(std::string("Exception occurred in ") + what + ": " + e.what());
    } catch (...) {
        logger::logger().exception(std::string("Exception occurred in ") + what);
    }
    return Result<T>::failed(kTryAgain);
}

}  // namespace orvacloud::client::detail
