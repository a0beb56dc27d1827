#pragma once

#include <chrono>
#include <functional>

// Spins the Qt event loop until `done` holds or `limit` passes; checks first,
// so an event that already happened costs nothing. Returns whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Spins the event loop for a fixed time (for "nothing more arrives" checks).
void SpinFor(std::chrono::milliseconds duration);
