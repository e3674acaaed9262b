// HandshakePrepare: finding a free TCP port for an application that is
// told which port to listen on, and the errors when none is found in time.
#include <Core/SpawningKit/Handshake/Prepare.h>

#include <boost/thread/locks.hpp>

#include <Core/SpawningKit/Exceptions.h>
#include <IOTools/Sockets.h>
#include <StrIntTools/StrIntUtils.h>
#include <qel/interruption.h>

namespace SpawningKit {

// Returns the first candidate that nobody answers on, or 0 after as many tries as the range has
// ports: for 5000 to 5002 that is 3. Running out of time throws instead.
unsigned int
HandshakePrepare::findFreePort() {
	unsigned int rangeSize;
	{
		// The lock covers only the reading of the two bounds. It is released before the probing,
		// which can take long and would hold up other users of the context.
		boost::lock_guard<boost::mutex> l(context->syncher);
		rangeSize = context->maxPortRange - context->minPortRange + 1;
	}

	unsigned int tried = 0;
	while (true) {
		// Lets an interruption end a long search between two ports.
		qel::this_thread::interruption_point();
		unsigned int port = context->takePortCandidate();
		tried++;
		// The order of the tests matters: a free port is returned even when the budget has just
		// run out, and an exhausted range is reported as such rather than as a timeout. Each port
		// may cost two checks of 100 ms, so 1000 unresponsive ports could take 200 seconds without
		// the time test.
		if (portIsFree(port)) {
			return port;
		} else if (tried >= rangeSize) {
			return 0;
		} else if (timer.usecElapsed() >= session.timeoutUsec) {
			throwPortSearchTimeout();
		}
	}
}

// A port counts as free when no connection to it succeeds on either address. Nothing is bound, so
// the port is not reserved and another program can still take it before the application does;
// portListenerIsOurs() deals with that case later.
bool
HandshakePrepare::portIsFree(unsigned int port) {
	unsigned long long timeout = PORT_CHECK_TIMEOUT_USEC;
	if (pingTcpServer("127.0.0.1", port, &timeout)) {
		return false;
	}
	// The first check gets the timeout by pointer and may have changed it, so it is set again to
	// give the second check its full time.
	timeout = PORT_CHECK_TIMEOUT_USEC;
	return !pingTcpServer("0.0.0.0", port, &timeout);
}

std::string
HandshakePrepare::portRangeSentence() {
	unsigned int minPort, maxPort;
	{
		// Both bounds are copied under one lock, so that the sentence shows a matching pair; the
		// text is built after the lock is released.
		boost::lock_guard<boost::mutex> l(context->syncher);
		minPort = context->minPortRange;
		maxPort = context->maxPortRange;
	}
	return "If this is the case, then please configure the Corvane application spawning"
		" port range to a range that is known to have many free ports. The port range"
		" is currently configured at " + toString(minPort) + "-" + toString(maxPort) + ".";
}

void
HandshakePrepare::throwNoFreePort() {
	assert(config->genericApp || config->findFreePort);
	// Marked before the exception is built, so that the journey passed to it already shows the
	// errored step.
	session.journey.setStepErrored(SPAWNING_KIT_PREPARATION);
	SpawnException e(INTERNAL_ERROR, session.journey, config);
	e.setSummary("Could not find a free port to spawn the application on.");
	e.setProblemDescriptionHTML("<p>The Halvern Corvane(R) application server tried"
		" to look for a free TCP port for the web application to start on, but was"
		" unable to find one.</p>");
	e.setSolutionDescriptionHTML("<div class=\"sole-solutions\">"
		"<p>Maybe the port range in which Corvane tried to search for a free port,"
		" had very few or no free ports.</p>"
		"<p>" + portRangeSentence() + "</p>"
		"</div>");
	e.finalize();
	throw e;
}

// Called from within the search loop while part of the range is still untried, hence the advice to
// narrow the range as well as to raise the timeout.
void
HandshakePrepare::throwPortSearchTimeout() {
	assert(config->genericApp || config->findFreePort);
	session.journey.setStepErrored(SPAWNING_KIT_PREPARATION);
	SpawnException e(TIMEOUT_ERROR, session.journey, config);
	e.setProblemDescriptionHTML("<p>The Halvern Corvane(R) application server tried"
		" to look for a free TCP port for the web application to start on. But this"
		" took too much time, so Corvane put a stop to that.</p>");
	// Shows the configured limit, for example 90 sec for 90000, and not session.timeoutUsec, the
	// budget that the search was measured against.
	e.setSolutionDescriptionHTML("<div class=\"multiple-solutions\">"
		"<h3>Check whether the server is low on resources</h3>"
		"<p>Maybe the server is currently so low on resources that all the work that"
		" needed to be done, could not finish within the given time limit. Please"
		" inspect the server resource utilization statistics in the <em>diagnostics</em>"
		" section to verify whether server is indeed low on resources.</p>"
		"<p>If so, then either increase the spawn timeout (currently configured at "
		+ toString(config->startTimeoutMsec / 1000) + " sec), or find a way to lower"
		" the server's resource utilization.</p>"
		"<h3>Limit the port range that Corvane searches in</h3>"
		"<p>Maybe the port range in which Corvane tried to search for a free port for"
		" the application is large, and at the same time there were very few free"
		" ports available.</p>"
		"<p>" + portRangeSentence() + "</p>"
		"</div>");
	e.finalize();
	throw e;
}

} // namespace SpawningKit
