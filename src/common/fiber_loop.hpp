#pragma once
// Fibers and the event loop they run on (an Asio io_context's thread): starting
// one, and the executor a fiber waits on. For the code that owns the loops and
// the sockets (web/, the store's waits in data/); the rest needs fiber.hpp only.

#include <boost/asio/any_io_executor.hpp>

#include "common/fiber.hpp"
#include "common/task.hpp"

namespace dz::fiber {

using Executor = boost::asio::any_io_executor;

// Starts body on a new fiber of the calling thread, which must be the thread
// running executor's context, and runs it until its first wait or its end.
// body must catch what it throws.
void start(Executor executor, Task body);

// The executor of the calling fiber's thread; only while active().
[[nodiscard]] const Executor& executor() noexcept;

}  // namespace dz::fiber
