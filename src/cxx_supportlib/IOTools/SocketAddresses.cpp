/*
 * Sorts address strings by prefix and splits them into a path, or a host and port.
 * getSocketAddressType is the gate: both parse functions call it first and throw ArgumentException
 * on the wrong type, so past that check at least one byte follows the prefix. isLocalSocketAddress
 * builds on the same two steps, so a malformed TCP address makes it throw rather than return
 * false.
 */
#include <IOTools/Sockets.h>

#include <Exceptions.h>
#include <StrIntTools/StrIntUtils.h>

namespace {

const char UNIX_PREFIX[] = "unix:";
const size_t UNIX_PREFIX_SIZE = sizeof(UNIX_PREFIX) - 1;
const char TCP_PREFIX[] = "tcp://";
const size_t TCP_PREFIX_SIZE = sizeof(TCP_PREFIX) - 1;

const char INVALID_TCP_ADDRESS_MESSAGE[] = "Not a valid TCP socket address";

// A port is 1-65535 in decimal digits and nothing else: a port that
// silently became 0 would bind an ephemeral port, and one that wrapped
// around would name somebody else's service.
bool
parsePort(const StaticString &text, unsigned short &port) {
	if (text.empty()) {
		return false;
	}
	unsigned int value = 0;
	for (size_t i = 0; i < text.size(); i++) {
		char ch = text.data()[i];
		if (ch < '0' || ch > '9') {
			return false;
		}
		value = value * 10 + (unsigned int) (ch - '0');
		// Checked after each digit, so value is at most 65535 before the next step and cannot
		// overflow: "70000" is refused at its fifth digit, and a longer string stops just as
		// early.
		if (value > 65535) {
			return false;
		}
	}
	if (value == 0) {
		return false;
	}
	port = (unsigned short) value;
	return true;
}

} // namespace


SocketAddressType
getSocketAddressType(const StaticString &address) {
	if (address.size() > UNIX_PREFIX_SIZE && startsWith(address, UNIX_PREFIX)) {
		return UnixSocketAddress;
	} else if (address.size() > TCP_PREFIX_SIZE && startsWith(address, TCP_PREFIX)) {
		return TcpSocketAddress;
	} else {
		return UnknownSocketAddress;
	}
}

std::string
parseUnixSocketAddress(const StaticString &address) {
	if (getSocketAddressType(address) != UnixSocketAddress) {
		throw ArgumentException("Not a valid Unix socket address");
	}
	return std::string(address.data() + UNIX_PREFIX_SIZE, address.size() - UNIX_PREFIX_SIZE);
}

void
parseTcpSocketAddress(const StaticString &address, std::string &host, unsigned short &port) {
	if (getSocketAddressType(address) != TcpSocketAddress) {
		throw ArgumentException(INVALID_TCP_ADDRESS_MESSAGE);
	}

	StaticString rest = address.substr(TCP_PREFIX_SIZE);
	StaticString hostPart, portPart;
	if (rest.data()[0] == '[') {
		size_t pos = rest.find(']');
		// The character after "]" separates host and port.
		if (pos == StaticString::npos || rest.size() < pos + 3) {
			throw ArgumentException(INVALID_TCP_ADDRESS_MESSAGE);
		}
		// For "[::1]:3000" pos is 4: the host is the 3 bytes from index 1, the port starts at
		// index 6.
		hostPart = rest.substr(1, pos - 1);
		portPart = rest.substr(pos + 2);
	} else {
		// The first colon splits, so an IPv6 host without brackets fails: "::1:80" gives an empty
		// host and the port ":1:80", which parsePort refuses.
		size_t pos = rest.find(':');
		if (pos == StaticString::npos) {
			throw ArgumentException(INVALID_TCP_ADDRESS_MESSAGE);
		}
		hostPart = rest.substr(0, pos);
		portPart = rest.substr(pos + 1);
	}

	unsigned short value;
	if (!parsePort(portPart, value)) {
		throw ArgumentException(INVALID_TCP_ADDRESS_MESSAGE);
	}
	// Assigned after the port has passed, so a refused address leaves the caller's variables
	// unchanged.
	host = std::string(hostPart.data(), hostPart.size());
	port = value;
}

bool
isLocalSocketAddress(const StaticString &address) {
	switch (getSocketAddressType(address)) {
	case UnixSocketAddress:
		return true;
	case TcpSocketAddress: {
		std::string host;
		unsigned short port;
		parseTcpSocketAddress(address, host, port);
		return host == "127.0.0.1" || host == "::1" || host == "localhost";
	}
	default:
		throw ArgumentException("Unsupported socket address type");
	}
}
