/*
 * Turns gRPC statuses into text and error values, with OK giving empty text or success, and
 * creates client contexts that carry a deadline.
 */
#include "testhost/rpc.h"

namespace testhost {

std::string StatusText(const grpc::Status& status) {
  if (status.ok()) return "";
  return common::StringPrintf("rpc error: code = %d desc = %s",
                              static_cast<int>(status.error_code()),
                              status.error_message().c_str());
}

common::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return common::Error();
  return common::Error::Msg(StatusText(status));
}

std::unique_ptr<grpc::ClientContext> ContextWithTimeout(std::chrono::nanoseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time, and the cast fits the nanoseconds to the system clock's own
  // tick.
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  return ctx;
}

}  // namespace testhost
