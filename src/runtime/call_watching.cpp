/*
 * Puts the counting wrappers into Env() with calls_ in both observer roles, so call outcomes reach
 * the keeper and writes the write observer.
 */
#include "runtime/call_watching.h"

#include "platform/environment.h"

namespace vk::runtime {

void CallWatching::Wrap(OrviServerFactory& server,
                        const std::function<std::unique_ptr<PlcVariables>()>& plc_factory) {
  watching_ = true;
  Environment& env = Env();
  auto counting = std::make_unique<CountingServerFactory>(server, calls_, &calls_);
  env.server = counting.get();
  // Env() already points at the new wrapper when this destroys an earlier one.
  counting_server_ = std::move(counting);
  env.plc_factory = CountingPlcFactory(plc_factory, calls_, &calls_);
  calls_.keeper.SetCallsWatched(true);
  ReleasePlcForThisThread();  // one made before would not be watched
}

}  // namespace vk::runtime
