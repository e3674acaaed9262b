// MessageBox: a thread-safe mailbox of named messages. Any thread may send;
// a receiver waits for the oldest message with a given name (or with any of
// several names), optionally with a time limit measured on the monotonic
// clock, so that wall-clock jumps neither cut nor stretch a wait. A wait is
// an interruption point of the qel thread that waits, so a background thread
// blocked on a box can still be interrupted and joined.
//
// The application pool's debugging support steps its background work with a
// pair of boxes. A box is always held by a shared pointer, because `send`
// records a weak reference to the box in every message.
#ifndef _CORVANE_UTILS_MESSAGE_BOX_H_
#define _CORVANE_UTILS_MESSAGE_BOX_H_

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/lock_guard.hpp>
#include <chrono>
#include <qel/condition_variable.h>
#include <boost/chrono.hpp>
#include <boost/cstdint.hpp>
#include <json/json.h>
#include <string>
#include <vector>
#include <list>

#include <SystemTools/SystemTime.h>

class MessageBox;
typedef boost::shared_ptr<MessageBox> MessageBoxPtr;

// Not copyable: when `data` and `freeData` are both set, the destructor
// calls freeData(data), and that must happen exactly once.
struct Message {
	std::string name;
	Json::Value value;
	boost::weak_ptr<MessageBox> from;
	void *data;
	void (*freeData)(void *p);

	explicit Message(const std::string &_name)
		: name(_name),
		  data(NULL),
		  freeData(NULL)
		{ }

	Message(const Message &) = delete;
	Message &operator=(const Message &) = delete;

	~Message() {
		if (data != NULL && freeData != NULL) {
			freeData(data);
		}
	}

	void setFrom(const MessageBoxPtr &box) {
		from = box;
	}
};

typedef boost::shared_ptr<Message> MessagePtr;

class MessageBox: public boost::enable_shared_from_this<MessageBox> {
	typedef std::list<MessagePtr> MessageList;
	typedef MessageList::iterator Iterator;

	boost::mutex mutex;
	qel::condition_variable_any cond;
	MessageList messages;

	static boost::uint64_t now() {
		return SystemTime::getMonotonicUsec();
	}

	template<typename Search>
	MessagePtr receive(const Search &search, unsigned long long *timeout) {
		boost::unique_lock<boost::mutex> l(mutex);
		boost::uint64_t beginTime = 0, deadline = 0;
		if (timeout != NULL) {
			beginTime = now();
			deadline = beginTime + *timeout;
		}

		Iterator it;
		while ((it = search()) == messages.end()) {
			if (timeout == NULL) {
				cond.wait(l);
			} else if (checkTimeout(l, timeout, beginTime, deadline)) {
				return MessagePtr();
			}
		}
		if (timeout != NULL) {
			substractTimePassed(timeout, beginTime);
		}
		MessagePtr result = *it;
		messages.erase(it);
		return result;
	}

public:
	// Call with `mutex` held: the first message in arrival order with that
	// name (or any of those names), or messages.end().
	Iterator search(const std::string &name) {
		for (Iterator it = messages.begin(); it != messages.end(); it++) {
			if ((*it)->name == name) {
				return it;
			}
		}
		return messages.end();
	}

	Iterator searchAny(const std::vector<std::string> &names) {
		for (Iterator it = messages.begin(); it != messages.end(); it++) {
			for (const std::string &name: names) {
				if ((*it)->name == name) {
					return it;
				}
			}
		}
		return messages.end();
	}

	// One timed wait step; true when the time is up, in which case the
	// elapsed time has been subtracted from *timeout already.
	bool checkTimeout(boost::unique_lock<boost::mutex> &l, unsigned long long *timeout,
		boost::uint64_t beginTime, boost::uint64_t deadline)
	{
		boost::uint64_t current = now();
		bool timedOut;
		if (current >= deadline) {
			timedOut = true;
		} else {
			// condition_variable::wait_for measures on the steady clock. Whole
			// microseconds, so that a time-out never fires early.
			timedOut = cond.wait_for(l, std::chrono::microseconds(deadline - current))
				== std::cv_status::timeout;
		}
		if (timedOut) {
			substractTimePassed(timeout, beginTime);
		}
		return timedOut;
	}

	// Decreases *timeout by the monotonic time since `beginTime`, not
	// below 0.
	void substractTimePassed(unsigned long long *timeout, boost::uint64_t beginTime) {
		boost::uint64_t current = now();
		if (current < beginTime) {
			return;
		}
		boost::uint64_t passed = current - beginTime;
		if (passed > *timeout) {
			*timeout = 0;
		} else {
			*timeout -= passed;
		}
	}

	void send(const MessagePtr &message) {
		boost::lock_guard<boost::mutex> l(mutex);
		message->setFrom(shared_from_this());
		messages.push_back(message);
		cond.notify_all();
	}

	void send(const std::string &name) {
		send(boost::make_shared<Message>(name));
	}

	// Waits for the oldest message named `name` and takes it out. With a
	// `timeout` (microseconds), returns an empty pointer once it runs out
	// and writes the remaining time back.
	MessagePtr recv(const std::string &name, unsigned long long *timeout = NULL) {
		return receive([&]() { return search(name); }, timeout);
	}

	MessagePtr recvAny(const std::vector<std::string> &names, unsigned long long *timeout = NULL) {
		return receive([&]() { return searchAny(names); }, timeout);
	}

	// For tests and diagnostics: the number of messages nobody has taken.
	unsigned int size() {
		boost::lock_guard<boost::mutex> l(mutex);
		return messages.size();
	}
};

#endif
