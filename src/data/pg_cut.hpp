#pragma once
// What becomes of a connection whose store call outlived its deadline. libpq
// would wait for ever on a store that keeps its socket open but never answers
// (a stopped backend, a silent network): neither statement_timeout (enforced
// by the backend itself) nor TCP keep-alives help then, so the wait on the
// socket carries the deadline (pg_wait.hpp), and when it passes the
// connection is cut.

#include "data/pg_pool.hpp"

namespace dz::data::detail {

// Marks the connection cut (never reused), shuts its socket down, so libpq
// sees an error on its next call and the backend its client gone once it runs
// again, and asks the postmaster to cancel the statement (PQcancel), so the
// backend lets go of its locks as soon as it can. Counted as a cut.
void cut(PhysicalConnection& connection) noexcept;

}  // namespace dz::data::detail
