#pragma once

// Asynchronous primitives on Boost.Asio coroutines for a runtime of several threads: an async
// mutex, a reader-writer lock, a notifier with one stored permit, a one-shot channel, time
// limits, sleeping, abortable detached tasks, their placement on the workers, blocking calls
// off the workers and the runtime that runs them. Every primitive may be used from any thread.
//
// Beware of a g++ 12 fault when writing coroutines: a temporary built by aggregate or lambda
// initialisation inside a co_await expression (co_await f(Box{p}), co_await f([p] {...}),
// a std::function made from such a lambda) is destroyed twice. Name such values first and move
// them in: auto op = [p] {...}; co_await f(std::move(op)). Temporaries made by a constructor or
// returned by a function are fine.

#include <async/blocking.hpp>
#include <async/mutex.hpp>
#include <async/notifier.hpp>
#include <async/oneshot.hpp>
#include <async/placement.hpp>
#include <async/runtime.hpp>
#include <async/rwlock.hpp>
#include <async/task.hpp>
#include <async/timeout.hpp>
