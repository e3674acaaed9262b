// The pool's state as a plain-text report for people.
#include <iomanip>
#include <sstream>
#include <string>

#include <Core/ApplicationPool/Pool.h>
#include <StrIntTools/StrIntUtils.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// Terminal escape sequences for the section titles. They reach the stream only through
// Pool::maybeColorize, so a report without colour holds none of them.
const char HEADER_COLOR[] = "\033[33m\033[44m\033[1m";
const char RESET_COLOR[] = "\033[0m";
const char FILTERED_TEXT[] = "[FILTERED]";

// Written whole, however long; padded with blanks to `width`.
template<typename T>
void
writePadded(ostream &stream, const T &value, int width) {
	// setw applies to the next output only, so it is set again for each value, while left stays in
	// force on the stream. A width of 5 turns "12%" into "12%" plus two blanks.
	stream << left << setw(width) << value;
}

string
cpuText(const ProcessMetrics &metrics) {
	// The cast drops the fraction: 12.9 prints as "12%". Metrics that are not valid print as zero,
	// so the column is never blank.
	return metrics.isValid() ? toString((int) metrics.cpu) + "%" : string("0%");
}

string
memoryText(const ProcessMetrics &metrics) {
	// Integer division rounds down: a realMemory() of 2047 prints as "1M", and 1023 as "0M".
	return metrics.isValid() ? toString((long) (metrics.realMemory() / 1024)) + "M"
		: string("0M");
}

const char *
enabledStateLine(Process::EnabledStatus enabled) {
	// Each text is a whole line with its own newline, and the default is empty. The caller can
	// therefore stream the result unconditionally, and a process in another state gets no extra
	// line.
	switch (enabled) {
	case Process::DISABLING:
		return "    Disabling...\n";
	case Process::DISABLED:
		return "    DISABLED\n";
	case Process::DETACHED:
		return "    Shutting down...\n";
	default:
		return "";
	}
}

// "tcp://host:port" becomes "host:port".
string
urlAuthority(const StaticString &address) {
	string result = address.toString();
	// The prefix is looked for anywhere in the text, and only its first occurrence is cut out.
	// sizeof counts the terminating zero, hence the - 1, which leaves 6 characters. An address
	// without the prefix comes back unchanged.
	string::size_type pos = result.find("tcp://");
	if (pos != string::npos) {
		result.erase(pos, sizeof("tcp://") - 1);
	}
	return result;
}

void
writeHeader(ostream &stream, const Pool::InspectOptions &options, const char *title) {
	stream << Pool::maybeColorize(options, HEADER_COLOR) << title
		<< Pool::maybeColorize(options, RESET_COLOR) << "\n";
}

} // namespace

const char *
Pool::maybeColorize(const InspectOptions &options, const char *color) {
	// Returns an empty string rather than null when colours are off, because the callers stream
	// the result directly.
	return options.colorize ? color : "";
}

const char *
Pool::maybePluralize(unsigned int count, const char *singular, const char *plural) {
	// Zero takes the plural form too: only a count of exactly 1 is singular.
	return count == 1 ? singular : plural;
}

string
Pool::inspect(const InspectOptions &options, bool lock) const {
	// The lock object is made without locking, and locks only if asked. A caller that already
	// holds the pool lock must pass false: the mutex is not recursive, so locking it again would
	// block the thread on itself.
	PoolLock l(syncher, boost::defer_lock);
	if (lock) {
		l.lock();
	}
	// Throws SecurityException before any text is built. Leaving that way also releases the lock
	// if it was taken here.
	requireReportAuthorization(options);

	stringstream result;
	writeHeader(result, options, "----------- General information -----------");
	// The totals count every group, also those the caller may not see.
	result << "Max pool size : " << max << "\n";
	result << "App groups    : " << groups.size() << "\n";
	result << "Processes     : " << getProcessCount(false) << "\n";
	result << "Requests in top-level queue : " << getWaitlist.size() << "\n";
	if (options.verbose) {
		unsigned int i = 0;
		for (const GetWaiter &waiter: getWaitlist) {
			result << "  " << i << ": " << waiter.options.getAppGroupName() << "\n";
			i++;
		}
	}
	result << "\n";

	writeHeader(result, options, "----------- Application groups -----------");
	StringKeyTable<GroupPtr>::ConstIterator it(groups);
	while (*it != nullptr) {
		// The reference is to the Group object itself, not to the iterator's position, so the
		// iterator can move on at once. Advancing before the check also keeps a skipped group from
		// looping forever.
		const Group &group = *it.getValue();
		it.next();
		if (!reportsGroup(group, options)) {
			continue;
		}
		result << group.getName() << ":\n";
		result << "  App root: " << group.options.appRoot << "\n";
		if (group.restarting()) {
			result << "  (restarting...)\n";
		}
		// A group can be spawning while its count of processes being spawned is still zero, in
		// which case the line gives no number. A count of 1 gives "1 new process", 3 gives "3 new
		// processes".
		if (group.spawning()) {
			if (group.processesBeingSpawned > 0) {
				result << "  (spawning " << group.processesBeingSpawned << " new "
					<< maybePluralize(group.processesBeingSpawned, "process", "processes")
					<< "...)\n";
			} else {
				result << "  (spawning...)\n";
			}
		}
		result << "  Requests in queue: " << group.getWaitlist.size() << "\n";
		// The lists are printed one after another without headings. What tells their processes
		// apart is the state line that inspectProcessList adds from each process's own status.
		inspectProcessList(options, result, &group, group.enabledProcesses);
		inspectProcessList(options, result, &group, group.disablingProcesses);
		inspectProcessList(options, result, &group, group.disabledProcesses);
		inspectProcessList(options, result, &group, group.detachedProcesses);
		result << "\n";
	}
	return result.str();
}

void
Pool::inspectProcessList(const InspectOptions &options, ostream &stream,
	const Group *group, const ProcessList &processes) const
{
	for (const ProcessPtr &process: processes) {
		// lastUsed is in microseconds, and the division turns it into the whole seconds that are
		// passed on here.
		string lastUsed = distanceOfTimeInWords(process->lastUsed / 1000000);
		stream << "  * PID: ";
		writePadded(stream, (unsigned long) process->getPid(), 5);
		stream << "   Sessions: ";
		writePadded(stream, (unsigned int) process->sessions, 2);
		stream << "      Processed: ";
		writePadded(stream, process->processed, 5);
		stream << "   Uptime: " << process->uptime() << "\n";
		stream << "    CPU: ";
		writePadded(stream, cpuText(process->metrics), 5);
		stream << "   Memory  : ";
		writePadded(stream, memoryText(process->metrics), 5);
		stream << "   Last used: " << lastUsed << " ago\n";
		stream << enabledStateLine(process->enabled);

		// The lookup gives null when the process has no socket for this protocol. Both the URL and
		// the password line are then left out, as they are in a report that is not verbose.
		const Socket *socket = process->getSockets().findFirstSocketWithProtocol("http");
		if (options.verbose && socket != nullptr) {
			stream << "    URL     : http://" << urlAuthority(socket->address) << "\n";
			// The key lets its holder act for the group: only for callers
			// with full rights.
			stream << "    Password: " << (options.maySeeSecrets
				? group->getApiKey().toStaticString() : StaticString(FILTERED_TEXT))
				<< "\n";
		}
	}
}

} // namespace ApplicationPool2
