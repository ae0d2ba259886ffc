// Shrinks a failing sequence: removes runs of its items, long runs first
// and then single items, keeping each removal after which `fails` still
// holds, until no single item can go or the time runs out.  What is left
// is a shortest sequence found that still fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace orvacloud::testing {

template <class T>
std::vector<T> shrink_failing(std::vector<T> items,
                              const std::function<bool(const std::vector<T>&)>& fails,
                              std::chrono::steady_clock::time_point until) {
    const auto without = [&](std::size_t from, std::size_t n) {
        std::vector<T> out(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(from));
        out.insert(out.end(), items.begin() + static_cast<std::ptrdiff_t>(from + n), items.end());
        return out;
    };
    std::size_t chunk = items.size() / 2;
    bool removed_one = true;
    while (chunk >= 1) {
        removed_one = false;
        for (std::size_t i = 0; i < items.size();) {
            if (std::chrono::steady_clock::now() >= until) return items;
            const std::size_t n = std::min(chunk, items.size() - i);
            auto candidate = without(i, n);
            if (fails(candidate)) {
                items = std::move(candidate);
                removed_one = true;
            } else {
                i += n;
            }
        }
        // Single items again until none can go: removing one may let an
        // earlier one go too.
        if (chunk == 1 && !removed_one) break;
        if (chunk > 1) chunk /= 2;
    }
    return items;
}

}  // namespace orvacloud::testing
