/*
 * Defines the destructor out of line; the rest is inline.
 */
#include "mytcpsocket.h"

MyTcpSocket::~MyTcpSocket() = default;
