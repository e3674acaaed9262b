/*
 * Builds a table of process figures keyed by pid. The text comes from one `ps` run, or from
 * psOutput when that is set, and parsePsOutput() turns each line into a record. Where smaps
 * exists, a second pass over the finished map adds the memory sums that `ps` cannot give. Those
 * sums fail softly: an unreadable smaps file leaves -1 in its own record and the rest of the
 * result stands.
 */
#include <SystemTools/ProcessMetricsCollector.h>
#include <ProcessManagement/Spawn.h>
#include <FileTools/FileManip.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils/ScopeGuard.h>
#include <Exceptions.h>
#include <qel/syscalls.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <sys/resource.h>

using std::string;

namespace {

const char PS_FAILED[] = "The 'ps' command failed";
// parsePsOutput() reads the columns by position, so this order and its reads must change together.
// The command comes last because it can contain spaces.
const char PS_COLUMNS[] = "-opid,ppid,%cpu,rss,vsize,pgid,uid,command";
const int LOWEST_PRIORITY = 20;

const char PSS_KEY[] = "Pss:";
const char PRIVATE_DIRTY_KEY[] = "Private_Dirty:";
const char SWAP_KEY[] = "Swap:";
const char SMAPS_UNIT[] = "kB";

// Pids 12 and 34 become "-p12,34", a single argument for `ps`.
string
buildPidArgument(const std::vector<pid_t> &pids) {
	string result = "-p";
	for (std::vector<pid_t>::const_iterator it = pids.begin(); it != pids.end(); it++) {
		if (it != pids.begin()) {
			result.push_back(',');
		}
		result.append(toString((long) *it));
	}
	return result;
}

// Ties a line prefix to the caller's variable that sums it. `seen` tells a sum that is really 0
// from a key that never appeared.
struct SmapsField {
	const char *key;
	size_t keyLength;
	boost::int64_t *value;
	bool seen;
};

} // anonymous namespace


ProcessMetricsCollector::ProcessMetricsCollector()
	: canMeasureRealMemory(fileExists("/proc/self/smaps"))
	{ }

ProcessMetricMap
ProcessMetricsCollector::collect(const std::vector<pid_t> &pids) const {
	// Without this return, `ps` would be given a "-p" with no pid after it.
	if (pids.empty()) {
		return ProcessMetricMap();
	}

	string output = psOutput;
	if (output.empty()) {
		string pidArgument = buildPidArgument(pids);
		const char *command[] = {
			"ps", PS_COLUMNS, pidArgument.c_str(), NULL
		};
		SubprocessInfo info;
		SubprocessOutput captured;
		runCommandAndCaptureOutput(command, info, captured, MAX_PS_OUTPUT_SIZE,
			true, afterFork, printExecError);
		// Only empty output counts as a failure here; the status in `info` is not consulted. When
		// none of the pids exist any more, `ps` still prints its heading, and the result is an
		// empty map.
		if (captured.data.empty()) {
			throw RuntimeException(PS_FAILED);
		}
		output.swap(captured.data);
	}

	ProcessMetricMap result = parsePsOutput(output, pids);
	if (canMeasureRealMemory) {
		// A process may have exited since `ps` ran; its entry then stays, with -1 in these three
		// values.
		for (ProcessMetricMap::iterator it = result.begin(); it != result.end(); it++) {
			measureRealMemory(it->first, it->second.pss, it->second.privateDirty,
				it->second.swap);
		}
	}
	return result;
}

ProcessMetricMap
ProcessMetricsCollector::parsePsOutput(const string &text, const std::vector<pid_t> &) const {
	ProcessMetricMap result;
	const char *cursor = text.c_str();
	if (!skipToNextLine(&cursor)) {
		return result;
	}

	while (*cursor != '\0') {
		// A fresh record per line, so pss, privateDirty and swap hold -1 until they are measured.
		ProcessMetrics metrics;
		metrics.pid = (pid_t) readNextWordAsLongLong(&cursor);
		metrics.ppid = (pid_t) readNextWordAsLongLong(&cursor);
		// A process with many busy threads exceeds 255%: saturate rather
		// than wrap around.
		int cpu = readNextWordAsInt(&cursor);
		metrics.cpu = (boost::uint8_t) std::max(0, std::min(cpu, 255));
		metrics.rss = readNextWordAsLongLong(&cursor);
		metrics.vmsize = readNextWordAsLongLong(&cursor);
		metrics.processGroupId = (pid_t) readNextWordAsLongLong(&cursor);
		metrics.uid = (boost::int32_t) readNextWordAsLongLong(&cursor);
		metrics.command = readRestOfLine(cursor);
		result[metrics.pid] = metrics;

		if (!skipToNextLine(&cursor)) {
			break;
		}
	}
	return result;
}

void
ProcessMetricsCollector::measureRealMemory(pid_t pid, boost::int64_t &pss,
	boost::int64_t &privateDirty, boost::int64_t &swap) const
{
	string path = "/proc/" + toString((long) pid) + "/smaps";
	FILE *stream = qel::syscalls::fopen(path.c_str(), "r");
	if (stream == NULL) {
		pss = privateDirty = swap = -1;
		return;
	}
	ScopeGuard guard([stream]() { fclose(stream); });
	parseSmaps(stream, pss, privateDirty, swap);
}

void
ProcessMetricsCollector::parseSmaps(FILE *stream, boost::int64_t &pss,
	boost::int64_t &privateDirty, boost::int64_t &swap)
{
	pss = privateDirty = swap = 0;
	// The lengths leave out the terminating NUL but include the colon, which keeps "Swap:" from
	// matching a "SwapPss:" line.
	SmapsField fields[] = {
		{ PSS_KEY, sizeof(PSS_KEY) - 1, &pss, false },
		{ PRIVATE_DIRTY_KEY, sizeof(PRIVATE_DIRTY_KEY) - 1, &privateDirty, false },
		{ SWAP_KEY, sizeof(SWAP_KEY) - 1, &swap, false }
	};
	char line[4096];
	// A mapping's file name can be longer than the buffer; the rest of such
	// a line must not be mistaken for a line of its own.
	bool atLineStart = true;

	while (fgets(line, sizeof(line), stream) != NULL) {
		// Remember how this chunk began before atLineStart is updated for the next one.
		bool startedLine = atLineStart;
		size_t length = strlen(line);
		atLineStart = length > 0 && line[length - 1] == '\n';
		if (!startedLine) {
			continue;
		}

		for (SmapsField &field: fields) {
			if (strncmp(line, field.key, field.keyLength) != 0) {
				continue;
			}
			const char *cursor = line + field.keyLength;
			try {
				*field.value += readNextWordAsLongLong(&cursor);
				// "Pss: 12 kB" adds 12. Another unit would make the sum meaningless, so all three
				// values become -1.
				if (readNextWord(&cursor) != SMAPS_UNIT) {
					pss = privateDirty = swap = -1;
					return;
				}
			} catch (const ParseException &) {
				pss = privateDirty = swap = -1;
				return;
			}
			field.seen = true;
			break;
		}
	}
	// fgets() returns NULL both at the end and on an error; after an error the sums are
	// incomplete.
	if (ferror(stream)) {
		pss = privateDirty = swap = -1;
		return;
	}
	for (const SmapsField &field: fields) {
		if (!field.seen) {
			*field.value = -1;
		}
	}
}

void
ProcessMetricsCollector::afterFork() {
	// -1 is also a valid priority, so only errno, cleared beforehand, can reveal a failure.
	errno = 0;
	int priority = getpriority(PRIO_PROCESS, 0);
	if (priority == -1 && errno != 0) {
		return;
	}
	// A higher number means a lower priority: 0 becomes 1.
	if (priority < LOWEST_PRIORITY) {
		priority++;
	}
	setpriority(PRIO_PROCESS, 0, priority);
}
