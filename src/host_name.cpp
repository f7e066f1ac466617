#include "host_name.hpp"

#include "object_ref.hpp"

#include <gio/gio.h>

#include <string_view>

namespace pimbrel::host_name {

namespace {

constexpr const char *documents_bus_name = "org.freedesktop.portal.Documents";
constexpr const char *documents_object = "/org/freedesktop/portal/documents";
// Long enough for a busy portal, short enough that an alert is not held up
// for long by one that hangs.
constexpr int call_timeout_ms = 2000;

// The host path of one document, or an empty string.
std::string host_path_of_document(const std::string &document_id) {
    OwnedError error;
    GError *raw_error = nullptr;
    ObjectRef<GDBusConnection> bus =
        ObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    error.reset(raw_error);
    if (!bus) {
        return {};
    }
    const char *ids[] = {document_id.c_str(), nullptr};
    // Documents.GetHostPaths, version 5 of the interface: an older portal
    // answers with an error, and the path is shown as it is. No auto-start:
    // a path below the portal's folder comes from a portal that runs.
    OwnedVariant reply{g_dbus_connection_call_sync(bus.get(), documents_bus_name, documents_object, documents_bus_name,
                                                   "GetHostPaths", g_variant_new("(^as)", ids),
                                                   G_VARIANT_TYPE("(a{say})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                   call_timeout_ms, nullptr, &raw_error)};
    error.reset(raw_error);
    if (!reply) {
        return {};
    }
    OwnedVariant paths{g_variant_get_child_value(reply.get(), 0)};
    OwnedVariant path{g_variant_lookup_value(paths.get(), document_id.c_str(), G_VARIANT_TYPE_BYTESTRING)};
    if (!path) {
        return {};
    }
    return g_variant_get_bytestring(path.get());
}

// The part of the path below the document portal's folder; empty for a path
// outside it. The portal mounts its file system at $XDG_RUNTIME_DIR/doc,
// which a sandbox sees at the same place.
std::string_view below_document_portal(std::string_view path) {
    const std::string folder = std::string{g_get_user_runtime_dir()} + "/doc/";
    return path.starts_with(folder) ? path.substr(folder.size()) : std::string_view{};
}

} // namespace

bool through_document_portal(const std::string &path) { return !below_document_portal(path).empty(); }

std::string of(const std::string &path) {
    const std::string_view below = below_document_portal(path);
    const std::size_t slash = below.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        return path;
    }
    const std::string document_id{below.substr(0, slash)};
    const std::string_view inside = below.substr(slash + 1);
    const std::string host = host_path_of_document(document_id);
    if (host.empty()) {
        return path;
    }
    // A document is one file (or a folder) and appears under its own name;
    // anything else in its folder is not known to the host by that name.
    const std::string_view name = std::string_view{host}.substr(host.rfind('/') + 1);
    if (inside == name) {
        return host;
    }
    if (inside.size() > name.size() && inside.substr(0, name.size()) == name && inside[name.size()] == '/') {
        return host + std::string{inside.substr(name.size())};
    }
    return path;
}

std::string in_text(std::string text, const std::vector<std::string> &paths) {
    for (const std::string &path : paths) {
        if (path.empty()) {
            continue;
        }
        const std::string host = of(path);
        if (host == path) {
            continue;
        }
        for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + host.size())) {
            text.replace(at, path.size(), host);
        }
    }
    return text;
}

} // namespace pimbrel::host_name
