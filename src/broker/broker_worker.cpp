#include "broker/broker_worker.h"

namespace veltrane::broker {

BrokerWorker::BrokerWorker(std::size_t capacity) : jobs_(capacity), thread_([this] { run(); }) {}

BrokerWorker::~BrokerWorker() {
  stopping_ = true;
  jobs_.close();
  thread_.join();
}

bool BrokerWorker::TrySubmit(Job job) { return jobs_.try_send(std::move(job)); }

void BrokerWorker::run() {
  while (auto job = jobs_.recv()) {
    if (stopping_) return;
    (*job)();
  }
}

}  // namespace veltrane::broker
