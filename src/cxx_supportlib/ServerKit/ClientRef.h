// A counted reference on a client object: while a ClientRef holds a client,
// the object is neither recycled nor freed. Copying takes another reference,
// moving hands the reference over without touching the count.
//
// Any thread may make, copy and drop a ClientRef; the last drop off the
// client's loop thread hands the final release back to that thread (see
// BaseServer::unrefClient). `file` and `line` name the code that holds the
// reference in the debug3 traces; `file` must be a static string.
#ifndef _CORVANE_SERVER_KIT_CLIENT_REF_H_
#define _CORVANE_SERVER_KIT_CLIENT_REF_H_

#include <utility>

namespace ServerKit {

template<typename Server, typename Client>
class ClientRef {
private:
	Client *client;
	const char *file;
	unsigned int line;

	void release() {
		if (client != nullptr) {
			getServer(client)->_unrefClient(client, file, line);
		}
	}

public:
	ClientRef()
		: client(nullptr),
		  file(nullptr),
		  line(0)
		{ }

	ClientRef(Client *_client, const char *_file, unsigned int _line)
		: client(_client),
		  file(_file),
		  line(_line)
	{
		if (client != nullptr) {
			getServer(client)->_refClient(client, file, line);
		}
	}

	ClientRef(const ClientRef &other)
		: client(other.client),
		  file(other.file),
		  line(other.line)
	{
		if (client != nullptr) {
			getServer(client)->_refClient(client, file, line);
		}
	}

	ClientRef(ClientRef &&other) noexcept
		: client(other.client),
		  file(other.file),
		  line(other.line)
	{
		other.client = nullptr;
		other.file = nullptr;
		other.line = 0;
	}

	~ClientRef() {
		release();
	}

	ClientRef &operator=(ClientRef other) {
		std::swap(client, other.client);
		std::swap(file, other.file);
		std::swap(line, other.line);
		return *this;
	}

	Client *get() const {
		return client;
	}

	static Server *getServer(Client *client) {
		return Server::getServerFromClient(client);
	}
};

} // namespace ServerKit

#endif
