// Small typed helpers over the synchronous gRPC client API.
//
// CallUnary makes one unary call with a deadline and returns the reply and
// the call's status together. ServerStream owns one server-streaming call:
// Next reads replies until the plugin ends the stream, Cancel ends it from
// the host's side (from any thread), Finish gives the final status. A
// ServerStream is used by one reading thread; Cancel may come from another.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"

namespace testhost {

// The reply of a call and its status. reply is meaningful only when ok().
template <typename T>
struct RpcResult {
  grpc::Status status;
  T reply;

  bool ok() const { return status.ok(); }
  grpc::StatusCode code() const { return status.error_code(); }
  std::string message() const { return status.error_message(); }
};

// "rpc error: code = 2 desc = text" for failed statuses, empty for OK.
std::string StatusText(const grpc::Status& status);
// A failed status as an error value; success for OK.
common::Error StatusError(const grpc::Status& status);

// A context whose deadline is timeout from now.
std::unique_ptr<grpc::ClientContext> ContextWithTimeout(std::chrono::nanoseconds timeout);

template <typename Stub, typename Req, typename Resp>
RpcResult<Resp> CallUnary(Stub* stub,
                          grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                          const Req& request, std::chrono::nanoseconds timeout) {
  std::unique_ptr<grpc::ClientContext> ctx = ContextWithTimeout(timeout);
  RpcResult<Resp> result;
  result.status = (stub->*method)(ctx.get(), request, &result.reply);
  return result;
}

template <typename Resp>
class ServerStream {
 public:
  template <typename Stub, typename Req>
  static std::unique_ptr<ServerStream> Open(
      Stub* stub,
      std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*, const Req&),
      const Req& request, std::chrono::nanoseconds timeout) {
    std::unique_ptr<ServerStream> s(new ServerStream());
    s->ctx_ = ContextWithTimeout(timeout);
    s->reader_ = (stub->*method)(s->ctx_.get(), request);
    return s;
  }

  ~ServerStream() {
    if (!finished_) {
      Cancel();
      (void)Finish();
    }
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The next reply; false once the stream has ended (then call Finish).
  bool Next(Resp* out) {
    if (ended_) return false;
    if (reader_->Read(out)) return true;
    ended_ = true;
    return false;
  }

  // Ends the call from the host's side; Next then returns false.
  void Cancel() { ctx_->TryCancel(); }

  // Drains what is left and returns the call's final status.
  grpc::Status Finish() {
    if (finished_) return status_;
    Resp ignored;
    while (Next(&ignored)) {
    }
    status_ = reader_->Finish();
    finished_ = true;
    return status_;
  }

 private:
  ServerStream() = default;

  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReader<Resp>> reader_;
  bool ended_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

}  // namespace testhost
