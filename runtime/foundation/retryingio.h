#pragma once

#include <QByteArray>

#include <sys/types.h>

// Plain system calls retried on EINTR. Every descriptor opened here is close-on-exec.
int openRetrying(const QByteArray &path, int flags, mode_t mode = 0);
ssize_t readRetrying(int fd, void *buffer, size_t count);
// Reads until the buffer is full or the file ends; -1 on error.
ssize_t readFully(int fd, char *buffer, size_t count);
// Writes everything unless an error stops it; returns the bytes written.
size_t writeFully(int fd, const char *buffer, size_t count);
