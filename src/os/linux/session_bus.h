#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace kestrova::os {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// A method call on the session bus.
struct BusCall {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  GVariant* args = nullptr;  // a floating reference is taken over
  const char* reply_type = nullptr;
  std::chrono::milliseconds timeout = std::chrono::milliseconds(1000);
};

// A connection of our own to the user's session bus, kept for the life of the object and made
// again once it was lost. The process-wide shared connection would end the whole process when
// the bus goes away; this one only fails its calls until the bus is back. Safe from any thread.
class SessionBus {
 public:
  // The connection (a reference of the caller's own), made now if there is none standing.
  Result<Connection> connection();
  // Calls a method and waits up to the call's timeout for the answer. A failure's text begins with
  // the D-Bus error name, when the bus or the peer gave one.
  Result<Variant> call(const BusCall& call);

 private:
  std::mutex mu_;
  Connection connection_;
};

// Whether a failed call's text says that nobody answers at that name, object or method: the
// service or the object is not there (yet), as opposed to one that is there and failed.
bool nobody_answers(const std::string& failure);

}  // namespace kestrova::os
