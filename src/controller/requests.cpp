#include "controller/requests.h"

namespace veltrane::controller {

void ReplyTable::Register(const std::string& msgId, std::shared_ptr<ReplyQueue> q) {
  std::lock_guard lk(mu_);
  table_[msgId] = std::move(q);
}

std::shared_ptr<ReplyQueue> ReplyTable::Take(const std::string& msgId) {
  std::lock_guard lk(mu_);
  auto it = table_.find(msgId);
  if (it == table_.end()) return nullptr;
  auto q = std::move(it->second);
  table_.erase(it);
  return q;
}

bool ReplyTable::Deliver(const std::string& msgId, veltraneResponse reply) {
  auto q = Take(msgId);
  if (!q) return false;
  q->send_for(std::move(reply), kReplyHandOverLimit);
  return true;
}

void ReplyTable::CloseAll() {
  std::map<std::string, std::shared_ptr<ReplyQueue>> waiting;
  {
    std::lock_guard lk(mu_);
    waiting.swap(table_);
  }
  for (auto& [id, q] : waiting) q->close();
}

std::size_t ReplyTable::size() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace veltrane::controller
