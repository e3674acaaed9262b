#include "Shared/ApiServerUtils/InternalHttpRequest.h"
#include <boost/regex.hpp>
#include <Exceptions.h>
#include <FileDescriptor.h>
#include <IOTools/Sockets.h>
#include <IOTools/TimedIO.h>
#include <ServerKit/HttpHeadLimits.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/interruption.h>

namespace ApiServerUtils {

namespace {

const boost::regex STATUS_LINE_REGEX("^HTTP/.*? ([0-9]+) (.*)$", boost::regex::perl);

std::string
readResponseLine(InternalHttpRequestBase &req, InternalHttpResponseBase &resp, BufferedIO &io) {
	std::string line = io.readLine(INTERNAL_HTTP_RESPONSE_MAX_LINE_SIZE, &req.timeout);
	resp.debugLines.push_back("Internal request response data: \""
		+ cEscapeString(line) + "\"");
	return line;
}

// The status code of a status line, or INTERNAL_HTTP_INVALID_HEAD.
int
parseStatusLine(const std::string &line) {
	boost::smatch match;
	// "." matches line breaks too: the line ending belongs to the reason.
	if (!boost::regex_match(line, match, STATUS_LINE_REGEX, boost::match_default)) {
		return INTERNAL_HTTP_INVALID_HEAD;
	}
	std::string digits = match.str(1);
	if (digits.size() > 9) {
		return INTERNAL_HTTP_INVALID_HEAD;
	}
	unsigned int status = stringToUint(digits);
	if (status < 1 || status > 999) {
		return INTERNAL_HTTP_INVALID_HEAD;
	}
	return (int) status;
}

// Stores one header line; false when the line is no valid header or the
// table cannot take it (a name over 255 bytes).
bool
storeHeaderLine(const std::string &line, InternalHttpResponseBase &resp) {
	std::string::size_type colon = line.find(':');
	if (colon == std::string::npos) {
		return false;
	}
	std::string name = strip(StaticString(line.data(), colon));
	std::string value = strip(StaticString(line.data() + colon + 1, line.size() - colon - 1));
	if (!value.empty() && value[value.size() - 1] == '\r') {
		value.erase(value.size() - 1);
	}
	if (name.empty() || value.empty()
	 || name.size() > StringKeyTable<std::string>::MAX_KEY_LENGTH)
	{
		return false;
	}
	resp.headers.insert(name, value);
	return true;
}

// The status line and the header lines; false (with the status set to
// INTERNAL_HTTP_INVALID_HEAD) when they cannot be understood.
bool
readResponseHead(InternalHttpRequestBase &req, InternalHttpResponseBase &resp, BufferedIO &io) {
	int status = parseStatusLine(readResponseLine(req, resp, io));
	if (status < 0) {
		resp.status = INTERNAL_HTTP_INVALID_HEAD;
		return false;
	}
	// A head with more lines than an HTTP server takes is refused before
	// the header table reaches its limits.
	for (unsigned int count = 0; count <= ServerKit::MAX_HTTP_HEADER_COUNT; count++) {
		std::string line = readResponseLine(req, resp, io);
		if (line == "\r\n") {
			resp.status = status;
			return true;
		} else if (count == ServerKit::MAX_HTTP_HEADER_COUNT || line.empty()
			|| !storeHeaderLine(line, resp))
		{
			break;
		}
	}
	resp.status = INTERNAL_HTTP_INVALID_HEAD;
	return false;
}

void
runExchange(InternalHttpRequestBase &req, InternalHttpResponseBase &resp) {
	FileDescriptor fd(connectToServer(req.address, __FILE__, __LINE__), NULL, 0);
	BufferedIO io(fd);
	writeExact(fd, buildInternalHttpRequestHead(req), &req.timeout);
	if (!readResponseHead(req, resp, io)) {
		return;
	}
	if (req.bodyReader) {
		req.bodyReader(req, resp, io);
	} else {
		resp.body = io.readAll(&req.timeout);
	}
}

} // namespace

std::string
buildInternalHttpRequestHead(const InternalHttpRequestBase &req) {
	std::string head;
	head.append(llhttp_method_name(req.method));
	head.append(" ");
	head.append(req.path);
	head.append(" HTTP/1.1\r\n");
	StringKeyTable<std::string>::ConstIterator it(req.headers);
	while (*it != NULL) {
		head.append(it.getKey().data(), it.getKey().size());
		head.append(": ");
		head.append(it.getValue());
		head.append("\r\n");
		it.next();
	}
	head.append("Connection: close\r\n\r\n");
	return head;
}

void
markInternalHttpResponseFailed(InternalHttpResponseBase &resp) {
	resp.status = INTERNAL_HTTP_INTERNAL_ERROR;
	resp.headers.clear();
	resp.body.clear();
}

void
performInternalHttpExchange(InternalHttpRequestBase &req, InternalHttpResponseBase &resp) {
	try {
		runExchange(req, resp);
	} catch (const qel::thread_interrupted &) {
		throw;
	} catch (const qel::tracable_exception &e) {
		resp.errorText.append("Exception: ").append(e.what()).append("\n")
			.append(e.backtrace());
		markInternalHttpResponseFailed(resp);
	} catch (const std::exception &e) {
		resp.errorText.append("Exception: ").append(e.what()).append("\n");
		markInternalHttpResponseFailed(resp);
	}
}

} // namespace ApiServerUtils
