#pragma once

// Makes SIGINT and SIGTERM end the running Qt event loop (through a self-pipe
// watched by a socket notifier), so the agent shuts down in order and the
// process exits with status 0.
void InstallQuitOnSignals();
