// One process as the inside of the XML report's "process" element.
#include <Core/ApplicationPool/Process.h>
#include <LoggingKit/Logging.h>
#include <StrIntTools/StrIntUtils.h>
#include <Utils.h>

namespace ApplicationPool2 {

using namespace std;

namespace {

// A new LifeStatus value needs a case here, or reporting such a process ends in P_BUG. The words
// are literals, so renaming an enumerator leaves the report unchanged.
const char *
lifeStatusText(Process::LifeStatus status) {
	switch (status) {
	case Process::ALIVE:
		return "ALIVE";
	case Process::SHUTDOWN_TRIGGERED:
		return "SHUTDOWN_TRIGGERED";
	case Process::DEAD:
		return "DEAD";
	default:
		P_BUG("Unknown 'lifeStatus' state " << (int) status);
		return "";
	}
}

// Works like lifeStatusText(), but its argument comes from a field that the pool lock guards, not
// the process's spin lock.
const char *
enabledText(Process::EnabledStatus enabled) {
	switch (enabled) {
	case Process::ENABLED:
		return "ENABLED";
	case Process::DISABLING:
		return "DISABLING";
	case Process::DISABLED:
		return "DISABLED";
	case Process::DETACHED:
		return "DETACHED";
	default:
		P_BUG("Unknown 'enabled' state " << (int) enabled);
		return "";
	}
}

void
writeMetrics(ostream &stream, const ProcessMetrics &metrics) {
	// inspectXml() comes here only with valid metrics, so a process without them has no
	// has_metrics element at all, rather than one that says false.
	stream << "<has_metrics>true</has_metrics>";
	stream << "<cpu>" << (unsigned int) metrics.cpu << "</cpu>";
	stream << "<rss>" << metrics.rss << "</rss>";
	stream << "<pss>" << metrics.pss << "</pss>";
	stream << "<private_dirty>" << metrics.privateDirty << "</private_dirty>";
	stream << "<swap>" << metrics.swap << "</swap>";
	stream << "<real_memory>" << (boost::uint64_t) metrics.realMemory() << "</real_memory>";
	stream << "<vmsize>" << metrics.vmsize << "</vmsize>";
	stream << "<process_group_id>" << metrics.processGroupId << "</process_group_id>";
	// A command line is free text and may hold characters such as an ampersand or an angle
	// bracket, which would break the XML unescaped.
	stream << "<command>" << escapeForXml(metrics.command) << "</command>";
}

void
writeSockets(ostream &stream, const SocketList &sockets) {
	stream << "<sockets>";
	// A process without sockets still gets an empty sockets element; the element is missing only
	// when inspectXml() was told to leave sockets out.
	for (const Socket &socket: sockets) {
		stream << "<socket>";
		stream << "<address>" << escapeForXml(socket.address) << "</address>";
		stream << "<protocol>" << escapeForXml(socket.protocol) << "</protocol>";
		if (!socket.description.empty()) {
			stream << "<description>" << escapeForXml(socket.description)
				<< "</description>";
		}
		stream << "<concurrency>" << socket.concurrency << "</concurrency>";
		// Written as 1 or 0, unlike has_metrics, which is written as a word; a reader of the
		// report has to handle both forms.
		stream << "<accept_http_requests>" << (socket.acceptHttpRequests ? 1 : 0)
			<< "</accept_http_requests>";
		stream << "<sessions>" << socket.sessions << "</sessions>";
		stream << "</socket>";
	}
	stream << "</sockets>";
}

} // namespace

void
Process::inspectXml(ostream &stream, bool includeSockets) const {
	stream << "<pid>" << getPid() << "</pid>";
	stream << "<sticky_session_id>" << getStickySessionId() << "</sticky_session_id>";
	stream << "<gupid>" << getGupid() << "</gupid>";
	stream << "<concurrency>" << concurrency << "</concurrency>";
	stream << "<sessions>" << sessions << "</sessions>";
	// Worked out on the spot from the sessions and concurrency written above, so the three values
	// agree as long as the caller holds the pool lock throughout.
	stream << "<busyness>" << busyness() << "</busyness>";
	stream << "<processed>" << processed << "</processed>";
	stream << "<spawner_creation_time>" << spawnerCreationTime << "</spawner_creation_time>";
	stream << "<spawn_start_time>" << spawnStartTime << "</spawn_start_time>";
	stream << "<spawn_end_time>" << spawnEndTime << "</spawn_end_time>";
	stream << "<last_used>" << lastUsed << "</last_used>";
	// lastUsed is in microseconds and the division turns it into whole seconds, dropping the rest:
	// 3500000 becomes 3.
	stream << "<last_used_desc>" << distanceOfTimeInWords(lastUsed / 1000000)
		<< " ago</last_used_desc>";
	stream << "<uptime>" << uptime() << "</uptime>";
	if (!codeRevision.empty()) {
		stream << "<code_revision>" << escapeForXml(codeRevision) << "</code_revision>";
	}
	// getLifeStatus() takes the spin lock because the pool lock does not guard this field. Another
	// thread may trigger the shutdown while the report is being written, so this is the status at
	// this moment only.
	stream << "<life_status>" << lifeStatusText(getLifeStatus()) << "</life_status>";
	stream << "<enabled>" << enabledText(enabled) << "</enabled>";
	if (metrics.isValid()) {
		writeMetrics(stream, metrics);
	}
	if (includeSockets) {
		writeSockets(stream, sockets);
	}
}

} // namespace ApplicationPool2
