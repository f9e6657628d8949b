/*
 * Publishes a "_hap._tcp" service over mDNS with Avahi, whose callbacks run on Avahi's own poll
 * thread. start() makes the poll and a no-fail client, and when the client is running, the service
 * and its TXT record are added to an entry group and committed. A name collision picks an
 * alternative name and publishes again. update() replaces the announcement and, once the group
 * holds the service, rewrites only its TXT record under the poll lock. Without a client the
 * announcer still exists, but update() and the destructor do nothing.
 */
#include "hap/Announcer.h"
#include "hap/Log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <string>

namespace hap::detail {

struct Announcer::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    Announcement current;
    std::string name;

    // Builds a new list on each call, which the caller frees; sf is 0 when paired and 1 otherwise.
    AvahiStringList* txt() const {
        const auto& a = current;
        return avahi_string_list_new(("c#=" + std::to_string(a.configNumber)).c_str(), "ff=0",
                                     ("id=" + a.deviceId).c_str(), ("md=" + a.model).c_str(),
                                     "pv=1.1", "s#=1", a.paired ? "sf=0" : "sf=1",
                                     ("ci=" + std::to_string(a.category)).c_str(), nullptr);
    }

    void publish(AvahiClient* c) {
        // The group is made once and reused; if making it fails, the failure is logged and nothing
        // is published.
        if (!group) group = avahi_entry_group_new(c, &Impl::groupChanged, this);
        if (!group) {
            detail::log(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(c)));
            return;
        }
        // A group that already holds the service is left alone, so a repeated running state does
        // not add it twice.
        if (!avahi_entry_group_is_empty(group)) return;
        AvahiStringList* list = txt();
        int err = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.c_str(),
            "_hap._tcp", nullptr, nullptr, current.port, list);
        avahi_string_list_free(list);
        // A name clash goes straight to rename(), which retries under an alternative name.
        if (err == AVAHI_ERR_COLLISION) return rename(c);
        if (err == 0) err = avahi_entry_group_commit(group);
        if (err < 0) detail::log(std::string("mDNS: ") + avahi_strerror(err));
    }

    void rename(AvahiClient* c) {
        char* next = avahi_alternative_service_name(name.c_str());
        // Copies the name Avahi derived, then frees Avahi's buffer with avahi_free.
        name = next;
        avahi_free(next);
        // Emptying the group lets publish() pass its empty check and add the service under the new
        // name.
        avahi_entry_group_reset(group);
        publish(c);
    }

    static void groupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->group = g;
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
            self->rename(avahi_entry_group_get_client(g));
        else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
            detail::log("announced \"" + self->name + "\" on port " +
                        std::to_string(self->current.port));
    }

    static void clientChanged(AvahiClient* c, AvahiClientState state, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Uses the client passed in rather than self->client, which is not yet assigned if this
        // runs from within avahi_client_new.
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // Withdraws the published records; once the client is running again, publish()
                // finds the group empty and adds them back.
                if (self->group) avahi_entry_group_reset(self->group);
                break;
            case AVAHI_CLIENT_FAILURE:
                // The client reconnects by itself (no-fail); its groups are gone.
                self->group = nullptr;
                break;
            case AVAHI_CLIENT_CONNECTING:
                detail::log("mDNS: waiting for the Avahi daemon");
                break;
        }
    }
};

Announcer::Announcer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Announcer> Announcer::start(const Announcement& announcement, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->current = announcement;
    impl->name = announcement.name;
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) {
        error = "mDNS: cannot make the Avahi poll";
        return nullptr;
    }
    int err = 0;
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AVAHI_CLIENT_NO_FAIL,
                                    &Impl::clientChanged, impl.get(), &err);
    if (!impl->client) {
        // Without a system bus there is no Avahi to wait for. Controllers that
        // know the address can still connect, so serving goes on unannounced.
        detail::log(std::string("mDNS: ") + avahi_strerror(err) + "; not announced");
        // Clears poll, so that update() and the destructor return early for this announcer.
        avahi_threaded_poll_free(impl->poll);
        impl->poll = nullptr;
        // Serving continues without an announcement, and error is left untouched.
        return std::unique_ptr<Announcer>(new Announcer(std::move(impl)));
    }
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        error = "mDNS: cannot start the Avahi thread";
        // Frees the client before the poll it was created on.
        avahi_client_free(impl->client);
        avahi_threaded_poll_free(impl->poll);
        return nullptr;
    }
    return std::unique_ptr<Announcer>(new Announcer(std::move(impl)));
}

Announcer::~Announcer() {
    if (!impl_->poll) return;
    // Stops the poll thread first, so no callback runs while the client is freed.
    avahi_threaded_poll_stop(impl_->poll);
    avahi_client_free(impl_->client);  // frees the group too
    avahi_threaded_poll_free(impl_->poll);
}

void Announcer::update(const Announcement& announcement) {
    if (!impl_->poll) return;
    // The lock keeps the poll thread's callbacks from reading current or group while they change.
    avahi_threaded_poll_lock(impl_->poll);
    impl_->current = announcement;
    // Before the first publish only current is stored, and publish() uses it once the client is
    // running.
    if (impl_->group && !avahi_entry_group_is_empty(impl_->group)) {
        AvahiStringList* list = impl_->txt();
        avahi_entry_group_update_service_txt_strlst(
            impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            impl_->name.c_str(), "_hap._tcp", nullptr, list);
        avahi_string_list_free(list);
    }
    avahi_threaded_poll_unlock(impl_->poll);
}

}  // namespace hap::detail
