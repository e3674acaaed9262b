// Which process of a group takes a checkout. New routing: the newest
// generation, then the oldest process, then the least busy, never a
// totally busy one; between two processes of unlimited concurrency the
// least busy comes before the oldest. Old routing: the least busy.
#include <cassert>

#include <Core/ApplicationPool/Group.h>

namespace ApplicationPool2 {

namespace {

// Whether `candidate` beats `best` under new routing.
bool
betterForNewRouting(const Process *candidate, const Process *best) {
	if (best == nullptr || candidate->generation > best->generation) {
		return true;
	}
	if (candidate->generation != best->generation) {
		return false;
	}
	if (candidate->concurrency == 0 && best->concurrency == 0
		&& candidate->sessions != best->sessions)
	{
		// Never totally busy, so the oldest would take every request while
		// the others idle: spread them, as a process of finite concurrency
		// spills over once it is full.
		return candidate->sessions < best->sessions;
	}
	if (candidate->spawnStartTime != best->spawnStartTime) {
		return candidate->spawnStartTime < best->spawnStartTime;
	}
	return candidate->busyness() < best->busyness();
}

// Old routing's answer for a found process.
Group::RouteResult
routableOrWaiting(Process *process) {
	if (process == nullptr) {
		return Group::RouteResult(nullptr, true);
	} else if (process->canBeRoutedTo()) {
		return Group::RouteResult(process, false);
	} else {
		return Group::RouteResult(nullptr, false);
	}
}

} // namespace

bool
Group::useNewRouting() const {
	return !getContext()->oldRouting;
}

Group::RouteResult
Group::route(const Options &options) const {
	bool newRouting = useNewRouting();
	if (enabledCount <= 0) {
		if (newRouting) {
			Process *process = findBestProcess(disablingProcesses);
			return RouteResult(process, process == nullptr);
		}
		return routableOrWaiting(findProcessWithLowestBusyness(disablingProcesses));
	}
	if (options.stickySessionId != 0) {
		Process *process = newRouting
			? findBestProcessPreferringStickySessionId(options.stickySessionId)
			: findProcessWithStickySessionIdOrLowestBusyness(options.stickySessionId);
		return routableOrWaiting(process);
	}
	if (newRouting) {
		Process *process = findBestProcess(enabledProcesses);
		assert(process == nullptr || process->canBeRoutedTo());
		return RouteResult(process, process == nullptr);
	}
	return routableOrWaiting(findEnabledProcessWithLowestBusyness());
}

Process *
Group::findBestProcess(const ProcessList &list) {
	Process *best = nullptr;
	for (const ProcessPtr &process: list) {
		if (!process->isTotallyBusy() && betterForNewRouting(process.get(), best)) {
			best = process.get();
		}
	}
	return best;
}

Process *
Group::findBestProcessPreferringStickySessionId(unsigned int id) const {
	Process *best = nullptr;
	for (const ProcessPtr &process: enabledProcesses) {
		if (process->getStickySessionId() == id) {
			return process.get();
		}
		if (!process->isTotallyBusy() && betterForNewRouting(process.get(), best)) {
			best = process.get();
		}
	}
	return best;
}

Process *
Group::findProcessWithLowestBusyness(const ProcessList &list) {
	Process *best = nullptr;
	int bestBusyness = 0;
	for (const ProcessPtr &process: list) {
		int busyness = process->busyness();
		if (best == nullptr || busyness < bestBusyness) {
			best = process.get();
			bestBusyness = busyness;
		}
	}
	return best;
}

Process *
Group::findEnabledProcessWithLowestBusyness() const {
	if (enabledProcesses.empty()) {
		return nullptr;
	}
	unsigned int bestIndex = 0;
	for (unsigned int i = 1; i < enabledProcessBusynessLevels.size(); i++) {
		if (enabledProcessBusynessLevels[i] < enabledProcessBusynessLevels[bestIndex]) {
			bestIndex = i;
		}
	}
	return enabledProcesses[bestIndex].get();
}

Process *
Group::findProcessWithStickySessionIdOrLowestBusyness(unsigned int id) const {
	Process *best = nullptr;
	int bestBusyness = 0;
	for (unsigned int i = 0; i < enabledProcesses.size(); i++) {
		Process *process = enabledProcesses[i].get();
		if (process->getStickySessionId() == id) {
			return process;
		}
		if (best == nullptr || enabledProcessBusynessLevels[i] < bestBusyness) {
			best = process;
			bestBusyness = enabledProcessBusynessLevels[i];
		}
	}
	return best;
}

Process *
Group::findProcessWithStickySessionId(unsigned int id) const {
	for (const ProcessPtr &process: enabledProcesses) {
		if (process->getStickySessionId() == id) {
			return process.get();
		}
	}
	return nullptr;
}

} // namespace ApplicationPool2
