// Names of files handed over by the document portal, as the user's desktop
// knows them. The real portal runs on the test's private bus, as it does for
// a Flatpak, with its file system mounted in the test's runtime folder.
#include "file_descriptor.hpp"
#include "host_name.hpp"
#include "object_ref.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pimbrel::test {
namespace {

constexpr const char *documents = "org.freedesktop.portal.Documents";
constexpr const char *documents_object = "/org/freedesktop/portal/documents";

GDBusConnection *session_bus() {
    static GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

bool has_owner(const char *name) {
    OwnedVariant reply{g_dbus_connection_call_sync(
        session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// A portal service of the machine's, started on the private bus for the
// life of the object.
class Service {
  public:
    Service(const char *program, const char *bus_name) : name_{bus_name} {
        const char *argv[] = {program, nullptr};
        GError *error = nullptr;
        process_ = ObjectRef<GSubprocess>::adopt(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error));
        OwnedError owned{error};
        EXPECT_TRUE(process_) << program << ": " << (error ? error->message : "");
        EXPECT_TRUE(iterate_until([&] { return has_owner(bus_name); }, std::chrono::seconds{20}))
            << program << " did not take " << bus_name;
    }
    ~Service() {
        if (process_) {
            g_subprocess_send_signal(process_.get(), SIGTERM);
            g_subprocess_wait(process_.get(), nullptr, nullptr);
            // The next test's portal must be able to take the name.
            iterate_until([&] { return !has_owner(name_); }, std::chrono::seconds{10});
        }
    }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

  private:
    const char *name_;
    ObjectRef<GSubprocess> process_;
};

class HostNameTest : public ::testing::Test {
  protected:
    // The document's ID, as a sandboxed program would be handed the file.
    std::string add_document(const std::filesystem::path &file) {
        FileDescriptor descriptor{open(file.c_str(), O_PATH | O_CLOEXEC)};
        ObjectRef<GUnixFDList> descriptors =
            ObjectRef<GUnixFDList>::adopt(G_UNIX_FD_LIST(g_unix_fd_list_new_from_array(nullptr, 0)));
        EXPECT_EQ(g_unix_fd_list_append(descriptors.get(), descriptor.get(), nullptr), 0);
        GError *error = nullptr;
        OwnedVariant reply{g_dbus_connection_call_with_unix_fd_list_sync(
            session_bus(), documents, documents_object, documents, "Add", g_variant_new("(hbb)", 0, TRUE, FALSE),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, descriptors.get(), nullptr, nullptr, &error)};
        OwnedError owned{error};
        if (!reply) {
            ADD_FAILURE() << "the portal did not add " << file << ": " << error->message;
            return {};
        }
        const char *id = nullptr;
        g_variant_get(reply.get(), "(&s)", &id);
        return id;
    }

    // Version 5 of the interface (xdg-desktop-portal 1.17) can tell a
    // document's host path; earlier ones cannot.
    static guint32 portal_version() {
        OwnedVariant reply{
            g_dbus_connection_call_sync(session_bus(), documents, documents_object, "org.freedesktop.DBus.Properties",
                                        "Get", g_variant_new("(ss)", documents, "version"), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
        OwnedVariant version;
        GVariant *inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        version.reset(inner);
        return g_variant_get_uint32(version.get());
    }

    std::filesystem::path documents_folder() const { return std::filesystem::path{g_get_user_runtime_dir()} / "doc"; }

    ScratchFolder folder;
    Service permissions{"/usr/libexec/xdg-permission-store", "org.freedesktop.impl.portal.PermissionStore"};
    Service portal{"/usr/libexec/xdg-document-portal", documents};
};

TEST_F(HostNameTest, DocumentPathsReadAsTheHostsNames) {
    const auto rom = folder / "Super Game (USA) – ü 'A'.sfc";
    write_file(rom, "rom");
    const std::string id = add_document(rom);
    ASSERT_FALSE(id.empty());
    const std::string inside = (documents_folder() / id / rom.filename()).string();
    // The portal serves the file there, as a sandbox sees it.
    ASSERT_EQ(read_file(inside), "rom");
    const bool can_tell = portal_version() >= 5;
    const std::string expected = can_tell ? rom.string() : inside;

    struct Case {
        std::string path;
        std::string host;
    };
    const std::string unknown = (documents_folder() / "0000dead" / "game.sfc").string();
    const std::string hidden = (documents_folder() / id / ".pimbrel-12345678").string();
    for (const Case &c : {
             Case{inside, expected},
             // Anything the portal cannot place is shown as it is.
             Case{unknown, unknown},
             Case{hidden, hidden},
             Case{(documents_folder() / id).string(), (documents_folder() / id).string()},
             Case{documents_folder().string() + "/", documents_folder().string() + "/"},
             // Paths outside the portal are not asked about.
             Case{rom.string(), rom.string()},
             Case{"", ""},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(host_name::of(c.path), c.host);
    }

    // xdelta3 names its files by the paths it was given.
    const std::string said = "xdelta3: file open failed: " + inside + ": read " + inside + " and " + unknown;
    EXPECT_EQ(host_name::in_text(said, {unknown, inside, ""}),
              "xdelta3: file open failed: " + expected + ": read " + expected + " and " + unknown);
    if (!can_tell) {
        // There the document's path is all there is to show, and the
        // cases above cannot tell a lookup from none: the Debian 13 root's
        // portal checks the lookup.
        GTEST_SKIP() << "xdg-desktop-portal before 1.17 (interface version " << portal_version()
                     << ") cannot tell a document's host path";
    }
}

} // namespace
} // namespace pimbrel::test
