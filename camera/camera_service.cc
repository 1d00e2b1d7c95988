/*
 * Puts a camera on the D-Bus session bus and lets another process change or query it. On the
 * camera's side a bus name is taken and an object registered, and the callbacks reach the camera
 * through the CameraControl pointer given at registration. Property writes become the same
 * "key=value" text that Change carries, so both end in CameraControl::Change, where an empty
 * answer means accepted. The callbacks send no change signal themselves; that is left to
 * AnnounceEffects. The client functions find the camera by the same name and path helpers, make
 * one blocking call, and return 0, or 1 after printing why.
 */
#include "camera/camera_service.h"

#include <cstdio>
#include <memory>

#include "camera/camera_name.h"

namespace camera {

namespace {

// The status changes with every frame: it is read, not signalled.
#define BLUR_STATUS_NOT_SIGNALLED \
  "<annotation name='org.freedesktop.DBus.Property.EmitsChangedSignal' value='false'/>"

// The types here must match what OnGetProperty returns, what OnSetProperty reads and what
// PrintCameraStatus looks up. The four writable settings carry no annotation, so they keep the
// D-Bus default: a change is signalled with its new value, which is what AnnounceEffects sends.
constexpr char kIntrospection[] =
    "<node>"
    " <interface name='org.blur.Camera1'>"
    "  <method name='Change'><arg name='settings' type='as' direction='in'/></method>"
    "  <property name='Blur' type='b' access='readwrite'/>"
    "  <property name='Background' type='s' access='readwrite'/>"
    "  <property name='Beauty' type='s' access='readwrite'/>"
    "  <property name='LowLight' type='b' access='readwrite'/>"
    "  <property name='FramesPerSecond' type='d' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='WorkerCpuPercent' type='d' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='LatencyMilliseconds' type='d' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='WorkerRestarts' type='u' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='LastWarning' type='s' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='Source' type='s' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='Destination' type='s' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    "  <property name='Format' type='s' access='read'>" BLUR_STATUS_NOT_SIGNALLED
    "</property>"
    " </interface>"
    "</node>";

// How long a client waits for the camera's answer: a background picture is decoded first.
constexpr int kCallMilliseconds = 30000;

// Parsed on the first call and kept for the life of the process, since the returned interface
// belongs to the node.
GDBusInterfaceInfo* InterfaceInfo() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// Every path must answer the invocation exactly once, because each return function also takes
// ownership of it; hence the return after each error.
void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  CameraControl* control = static_cast<CameraControl*>(data);
  if (g_strcmp0(method, "Change") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  std::vector<std::string> settings;
  GVariantIter* iterator = nullptr;
  const gchar* setting = nullptr;
  // The "as" format allocates an iterator, which has to be freed below. The "&s" strings are
  // borrowed from the parameters, and push_back copies them.
  g_variant_get(parameters, "(as)", &iterator);
  while (g_variant_iter_next(iterator, "&s", &setting)) settings.push_back(setting);
  g_variant_iter_free(iterator);
  std::string refused = control->Change(settings);
  if (!refused.empty()) {
    // The literal variant is used because the refusal may quote a path or setting containing a
    // percent sign, which must not be read as a format.
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, refused.c_str());
    return;
  }
  // A null value sends an empty reply, matching Change's lack of out arguments. The client's call
  // returns only now, after the change was accepted.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Settings are read from effects() and measurements from status() at the moment of the request, so
// nothing is cached here. Each variant's type has to agree with the XML.
GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError** error, gpointer data) {
  const CameraControl* control = static_cast<const CameraControl*>(data);
  const CameraEffects& effects = control->effects();
  const CameraStatus& status = control->status();
  std::string name = property;
  if (name == "Blur") return g_variant_new_boolean(effects.blur);
  if (name == "Background") return g_variant_new_string(effects.background.c_str());
  if (name == "Beauty") return g_variant_new_string(BeautyText(effects).c_str());
  if (name == "LowLight") return g_variant_new_boolean(effects.lowLight);
  if (name == "FramesPerSecond") return g_variant_new_double(status.framesPerSecond);
  if (name == "WorkerCpuPercent") return g_variant_new_double(status.workerCpuPercent);
  if (name == "LatencyMilliseconds") return g_variant_new_double(status.latencyMilliseconds);
  if (name == "WorkerRestarts") return g_variant_new_uint32(status.workerRestarts);
  if (name == "LastWarning") return g_variant_new_string(status.lastWarning.c_str());
  if (name == "Source") return g_variant_new_string(status.source.c_str());
  if (name == "Destination") return g_variant_new_string(status.destination.c_str());
  if (name == "Format") return g_variant_new_string(status.format.c_str());
  // GDBus needs the error set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Turns one property write into one setting string and passes it to Change, so a write meets the
// same checks as the method. For example, Blur = true becomes "blur=on".
gboolean OnSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GVariant* value, GError** error, gpointer data) {
  CameraControl* control = static_cast<CameraControl*>(data);
  std::string name = property;
  std::string setting;
  if (name == "Blur") {
    setting = std::string("blur=") + (g_variant_get_boolean(value) ? "on" : "off");
  } else if (name == "LowLight") {
    setting = std::string("low-light=") + (g_variant_get_boolean(value) ? "on" : "off");
  } else if (name == "Background") {
    std::string path = g_variant_get_string(value, nullptr);
    // An empty string switches the background off, the counterpart of the empty value that
    // PrintCameraStatus shows as "off". Beauty accepts an empty string in the same way.
    setting = "background=" + (path.empty() ? std::string("off") : path);
  } else if (name == "Beauty") {
    std::string levels = g_variant_get_string(value, nullptr);
    setting = "beauty=" + (levels.empty() ? std::string("off") : levels);
  } else {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be set", property);
    return FALSE;
  }
  std::string refused = control->Change({setting});
  if (!refused.empty()) {
    g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, refused.c_str());
    return FALSE;
  }
  return TRUE;
}

// Releases the reference held by a Variant. unique_ptr skips the deleter for null, so a failed
// call or lookup can be stored directly.
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The session bus for a client; null with the line said.
GDBusConnection* ClientBus() {
  GError* error = nullptr;
  // The caller gets a reference of its own to the process's shared connection and must unref it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "blur-camera: cannot reach the session bus: %s\n", error->message);
    g_error_free(error);
  }
  return bus;
}

// A client call's failure, one line.
void SayCallFailed(const std::string& name, GError* error) {
  // With auto-start turned off in the calls, an absent camera shows up as one of these two errors.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    std::fprintf(stderr, "blur-camera: no camera named \"%s\" is running\n", name.c_str());
  } else {
    // Removes the "GDBus.Error:...:" prefix, so a refusal from Change prints as the camera worded
    // it.
    g_dbus_error_strip_remote_error(error);
    std::fprintf(stderr, "blur-camera: %s\n", error->message);
  }
  // Takes ownership of the error: callers must not touch it afterwards.
  g_error_free(error);
}

}  // namespace

// Returns 0 when this connection holds the name, 1 when another one does, and -1 when the bus call
// itself failed. `error` is written in the last two cases only.
int OwnCameraName(GDBusConnection* bus, const std::string& name, std::string* error) {
  GError* failure = nullptr;
  // Not queued: a second camera of that name gives up at once.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", CameraBusName(name).c_str(), 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
  if (reply == nullptr) {
    *error =
        std::string("cannot take the bus name of camera \"") + name + "\": " + failure->message;
    g_error_free(failure);
    return -1;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result == 1 || result == 4) return 0;  // primary owner, or already
  *error = "a camera named \"" + name + "\" is running already";
  return 1;
}

// Returns the registration id, or 0 with `error` set. `control` is kept as a raw pointer with no
// free function, so it must outlive the registration. The callbacks run in the main context that
// is the thread default where this is called.
guint ServeCamera(GDBusConnection* bus, const std::string& name, CameraControl* control,
                  std::string* error) {
  static const GDBusInterfaceVTable vtable = {OnMethodCall, OnGetProperty, OnSetProperty, {}};
  GError* failure = nullptr;
  guint id = g_dbus_connection_register_object(bus, CameraObjectPath(name).c_str(), InterfaceInfo(),
                                               &vtable, control, nullptr, &failure);
  if (id == 0) {
    *error = std::string("cannot serve the camera on the session bus: ") + failure->message;
    g_error_free(failure);
  }
  return id;
}

// Sends all four settings whichever of them changed, so a listener can take the signal as the
// whole current state.
void AnnounceEffects(GDBusConnection* bus, const std::string& name, const CameraEffects& effects) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "Blur", g_variant_new_boolean(effects.blur));
  g_variant_builder_add(&changed, "{sv}", "Background",
                        g_variant_new_string(effects.background.c_str()));
  g_variant_builder_add(&changed, "{sv}", "Beauty",
                        g_variant_new_string(BeautyText(effects).c_str()));
  g_variant_builder_add(&changed, "{sv}", "LowLight", g_variant_new_boolean(effects.lowLight));
  // The null destination broadcasts the signal. g_variant_new consumes the builder, and the null
  // after it becomes an empty list of invalidated properties.
  g_dbus_connection_emit_signal(bus, nullptr, CameraObjectPath(name).c_str(),
                                "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", kCameraInterface, &changed, nullptr),
                                nullptr);
}

// All settings travel in a single Change call, so there is one answer for the whole list.
int SetCameraSettings(const std::string& name, const std::vector<std::string>& settings) {
  GDBusConnection* bus = ClientBus();
  if (bus == nullptr) return 1;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& setting : settings) {
    std::string sent = setting;
    // The camera runs elsewhere: a picture is named by its full path.
    if (sent.rfind("background=", 0) == 0 && sent != "background=off") {
      // Skips the 11 characters of "background=" and resolves the rest against the client's
      // working directory: run in /home/u, "background=pics/a.jpg" is sent as
      // "background=/home/u/pics/a.jpg". "background=off" is excluded above, or it would turn into
      // a path.
      gchar* full = g_canonicalize_filename(sent.c_str() + 11, nullptr);
      sent = std::string("background=") + full;
      g_free(full);
    }
    g_variant_builder_add(&builder, "s", sent.c_str());
  }
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, CameraBusName(name).c_str(), CameraObjectPath(name).c_str(), kCameraInterface, "Change",
      g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMilliseconds,
      nullptr, &error));
  // The reply and the error do not depend on the connection, so it can be released before either
  // is examined.
  g_object_unref(bus);
  if (reply == nullptr) {
    SayCallFailed(name, error);
    return 1;
  }
  return 0;
}

// Fetches the properties with one GetAll call and prints them. A property that is absent or of
// another type falls back to an empty text, "off" or 0 instead of failing.
int PrintCameraStatus(const std::string& name) {
  GDBusConnection* bus = ClientBus();
  if (bus == nullptr) return 1;
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, CameraBusName(name).c_str(), CameraObjectPath(name).c_str(),
      "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kCameraInterface),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMilliseconds, nullptr,
      &error));
  g_object_unref(bus);
  if (reply == nullptr) {
    SayCallFailed(name, error);
    return 1;
  }
  Variant properties(g_variant_get_child_value(reply.get(), 0));
  // Returns a copy, because the looked-up variant that owns the characters is released when the
  // lambda ends.
  auto text = [&](const char* key) {
    Variant value(g_variant_lookup_value(properties.get(), key, G_VARIANT_TYPE_STRING));
    return value != nullptr ? std::string(g_variant_get_string(value.get(), nullptr)) : "";
  };
  auto onOff = [&](const char* key) {
    Variant value(g_variant_lookup_value(properties.get(), key, G_VARIANT_TYPE_BOOLEAN));
    return value != nullptr && g_variant_get_boolean(value.get()) ? "on" : "off";
  };
  auto number = [&](const char* key) {
    Variant value(g_variant_lookup_value(properties.get(), key, G_VARIANT_TYPE_DOUBLE));
    return value != nullptr ? g_variant_get_double(value.get()) : 0.0;
  };
  Variant restarts(
      g_variant_lookup_value(properties.get(), "WorkerRestarts", G_VARIANT_TYPE_UINT32));
  // Kept in variables because each is tested for emptiness and then printed. The temporaries from
  // the other text() calls live until printf returns, so their c_str() pointers stay valid.
  std::string background = text("Background");
  std::string warning = text("LastWarning");
  std::printf(
      "camera \"%s\": %s as %s, %s\n"
      "blur: %s\nbackground: %s\nbeauty: %s\nlow-light: %s\n"
      "frames per second: %.1f\nworker CPU: %.0f%%\nlatency: %.1f ms\nworker restarts: %u\n"
      "last warning: %s\n",
      name.c_str(), text("Source").c_str(), text("Destination").c_str(), text("Format").c_str(),
      onOff("Blur"), background.empty() ? "off" : background.c_str(), text("Beauty").c_str(),
      onOff("LowLight"), number("FramesPerSecond"), number("WorkerCpuPercent"),
      number("LatencyMilliseconds"), restarts != nullptr ? g_variant_get_uint32(restarts.get()) : 0,
      warning.empty() ? "none" : warning.c_str());
  return 0;
}

}  // namespace camera
