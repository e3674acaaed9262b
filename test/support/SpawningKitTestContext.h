// SpawningKitTestContext: a finalized spawning context over this source
// tree's installation layout (resources, helper scripts) and the built-in
// wrapper registry, for the spawning-kit tests. Optional debug support for
// the dummy spawn method.
#ifndef _CORVANE_TEST_SPAWNING_KIT_TEST_CONTEXT_H_
#define _CORVANE_TEST_SPAWNING_KIT_TEST_CONTEXT_H_

#include <memory>

#include <Core/SpawningKit/Context.h>
#include <ResourceLocator.h>
#include <TestPorts.h>
#include <TestSupport.h>
#include <WrapperRegistry/Registry.h>

namespace TestSupport {

class SpawningKitTestContext {
public:
	SpawningKit::Context::Schema schema;
	ResourceLocator resourceLocator;
	WrapperRegistry::Registry registry;
	SpawningKit::Context::DebugSupport debugSupport;
	std::unique_ptr<SpawningKit::Context> context;

	explicit SpawningKitTestContext(bool withDebugSupport = false)
		: resourceLocator(sourceRoot())
	{
		registry.finalize();
		context.reset(new SpawningKit::Context(schema, ownPortRangeConfig()));
		context->resourceLocator = &resourceLocator;
		context->wrapperRegistry = &registry;
		context->integrationMode = "standalone";
		context->debugSupport = withDebugSupport ? &debugSupport : nullptr;
		context->finalize();
	}
};

} // namespace TestSupport

#endif
