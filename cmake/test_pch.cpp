// Compiles the test binaries' precompiled header (cmake/voq.cmake); nothing of its own.
