#include "controller/channel.h"

#include "controller/interrupts.h"
#include "controller/login.h"

namespace veltrane::controller {

ControllerChannel::ControllerChannel(NodePorts ports, BrokerHandler* broker)
    : machine_(CoreQueuesPublisher(), clock_), client_(machine_, interrupts_), dispatcher_(client_, ports, broker) {
  clock_.Attach(&client_);
  client_.SetMessageHandler(&dispatcher_);
  InstallLoginTask(client_, ports);
}

Error ControllerChannel::Send(std::shared_ptr<const rpc::RPCMessageIdentifiable> request) {
  return client_.SendRequest(veltraneRequest{std::move(request), nullptr});
}

void ControllerChannel::Run(const LoopHooks& hooks) {
  InstallInterruptRelay(interrupts_);
  RunControllerLoop(machine_, client_, SettingsFromConfig, hooks);
}

void ControllerChannel::ClientLogout() { controller::ClientLogout(client_); }

}  // namespace veltrane::controller
