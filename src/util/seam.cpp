/*
 * Keeps one process-wide hook in an atomic pointer; the release store pairs with the acquire load
 * in reach.
 */
#include "util/seam.hpp"

#include <atomic>

namespace kesa::seam {

namespace {

std::atomic<Hook> g_hook{nullptr};

}  // namespace

void set_hook(Hook hook) {
    g_hook.store(hook, std::memory_order_release);
}

int reach(std::string_view point) {
    Hook hook = g_hook.load(std::memory_order_acquire);
    return hook == nullptr ? 0 : hook(point);
}

}  // namespace kesa::seam
