// A request to stop, made asynchronously (SIGINT, SIGTERM) and honoured at safe points: the
// pipeline between files, the delivery between the files it copies. Nothing else is done in the
// signal handler, so the state a safe point leaves behind is always consistent.
#pragma once

namespace larkspan {

// Routes SIGINT and SIGTERM to request_interruption. Idempotent.
void install_interruption_handlers();

// Async-signal-safe.
void request_interruption() noexcept;
bool interruption_requested() noexcept;
// Clears a request (a new job after an interrupted one, tests).
void clear_interruption() noexcept;

// Throws OperationInterrupted when a request is pending.
void throw_if_interrupted();

}  // namespace larkspan
