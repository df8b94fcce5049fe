/*
 * Wires the parts of the controller connection together and forwards calls to them. Construction
 * follows the member order in the class: the state machine keeps references to the health
 * publisher and the clock, so both are declared before it.
 */
#include "controller/channel.h"

#include "controller/interrupts.h"
#include "controller/login.h"
#include "core/config.h"
#include "util/format.h"

namespace veltrane::controller {

ControllerChannel::ControllerChannel(NodePorts ports, BrokerHandler* broker)
    : clientData_(ports.clientData),
      health_(CoreQueuesPublisher(), ports.warnings,
              [] { return Format("%s:%d", core::Config.Controller.Address, core::Config.Controller.Port); }),
      machine_(health_, clock_),
      client_(machine_, interrupts_, ports.clientData), dispatcher_(client_, ports, broker) {
  // The clock is needed before the client exists, so it gets the client here; from then on its
  // pauses wait on the client.
  clock_.Attach(&client_);
  client_.SetMessageHandler(&dispatcher_);
  InstallLoginTask(client_, ports);
}

Error ControllerChannel::Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) {
  return client_.SendRequest(veltraneRequest{std::move(request), nullptr});
}

void ControllerChannel::Run(const LoopHooks& hooks) {
  InstallInterruptRelay(interrupts_);
  LoopHooks withHealth = hooks;
  // Replaces an attemptFailed set by the caller; the other hooks pass through as given.
  withHealth.attemptFailed = [this](const std::string& why, std::chrono::milliseconds retryIn) {
    health_.AttemptFailed(why, retryIn);
  };
  RunControllerLoop(machine_, client_, SettingsFromConfig, withHealth);
}

void ControllerChannel::ClientLogout() { controller::ClientLogout(client_, clientData_); }

}  // namespace veltrane::controller
