#pragma once

#include "platform/concurrency/TaskHandle.h"
#include "platform/log/Logger.h"
#include "platform/tunnelhost/KillSwitchSink.h"
#include "platform/tunnelhost/NetworkObserver.h"
#include "platform/tunnelhost/PacketTunnelNetworkSettings.h"
#include "platform/tunnelhost/TunnelHosting.h"
#include "platform/vpn/VPNService.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::platform {

// The VPN service that runs its profiles' tunnels itself, through a hosting: in the application's process
// for tests and development, in the tunnel host behind the control socket when installed. Main thread; the
// store calls answer from the main loop, as the system's replies would.
//
// On-demand (with a network observer): while a profile is enabled with on-demand on, its rules are evaluated
// against the current network at start, on every network change, after every save, and whenever its tunnel
// has come down (a drop, or a stop by the application: as the system does, the application cannot keep an
// on-demand tunnel down, only the rules or switching on-demand off can). The tunnel is started without
// options, or stopped when the rules say disconnect. A start that fails is not retried until the next of
// these events.
//
// Kill switch (with a sink): the table the stored profiles want (KillSwitchPolicy) is reconciled once the
// profiles are read and put in place again on every status change, save, removal and settings report. A
// change the sink refuses is logged and tried again at the next event; the table that stands meanwhile stays.
// A start of a tunnel whose profile wants the table is refused while the table cannot be put in place.
//
// A region switch (a replacing stop, then the next start) keeps the machine's interface for the next run
// (TunnelHosting::stopKeepingInterface); whatever ends the switch without that run (a plain stop, a removal, the
// profile disabled, another user's takeover, the host's shutdown) has the hosting take it back.
//
// A plain stop by the application is kept with the profile in the store until the next start, so a host that
// starts anew (a restart, a crash, a boot) lets traffic flow for a profile the person stopped. A pause is such a
// stop with its end kept beside it: at the end (at once for one that ended while no host ran) the stop is
// lifted, the kill switch is back, and the tunnel is started without options. While the application is
// connected its own timer ends the pause with a start of its own, so the service waits a grace period first.
class LocalVPNService : public VPNService {
    Q_OBJECT
public:
    struct Options {
        // No on-demand without one: nothing tells the network.
        std::shared_ptr<NetworkObserver> networkObserver;
        // No kill switch without one.
        std::shared_ptr<KillSwitchSink> killSwitch;
        // The interface the tunnels' packets leave through.
        std::string tunnelInterface = KillSwitchRules{}.tunnelInterface;
        // Whether a user has a session on the machine (logind), answered without holding the main loop; none:
        // every owner counts as present, and so does one it cannot tell (it throws).
        std::function<Task<bool>(uid_t)> hasSession;
        // The IPv4 networks the machine is attached to outside the tunnel, where the table lets DHCP renewals
        // go (asked at every change of the table and of the network); none: DHCP only to the broadcast.
        std::function<std::vector<std::string>()> attachedNetworks;
    };

    static std::shared_ptr<LocalVPNService> create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                                   std::shared_ptr<TunnelHosting> hosting);
    // Reads the stored profiles at once when given an observer or a sink: reconciles the kill switch and
    // evaluates on-demand.
    static std::shared_ptr<LocalVPNService> create(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                                                   std::shared_ptr<TunnelHosting> hosting, Options options);

    Task<std::vector<VPNProfile>> loadProfiles() override;
    Task<std::string> saveProfile(VPNProfile profile) override;
    Task<void> removeProfile(std::string identifier) override;

    VPNStatus statusOf(const std::string& identifier) const override;
    std::optional<Date> connectedDateOf(const std::string& identifier) const override;
    std::exception_ptr startFailureOf(const std::string& identifier) const override;
    void startTunnel(const std::string& identifier, std::optional<ProviderOptions> options) override;
    void stopTunnel(const std::string& identifier, ProviderStopReason reason,
                    TunnelStopKind kind = TunnelStopKind::plain) override;
    void sendMessage(const std::string& identifier, Bytes message,
                     std::function<void(std::optional<Bytes>)> handler) override;
    void pauseTunnel(const std::string& identifier, Date until) override;

    ~LocalVPNService() override;

    // The calls of one user of the control socket (the ones above act as root). A profile is its owner's, the
    // user whose save created it; one without an owner is root's. Root may act on any profile, another user
    // loads only its own and saves, removes, starts, stops and messages only its own. Refused before anything
    // changes with VPNPreferencesError(notPermitted), or VPNConnectionError(notPermitted) for a tunnel call.
    //
    //
    // While the owner has no session (Options::hasSession), another user may stop its tunnel, also one that is
    // down and still holds the table: the run ends and its table goes until the profile's next start, also
    // across a restart of the host, while the owner's stored stop stays as the owner left it. That user's start
    // of its own profile does the same to such tunnels first and is refused (stopping) until they are down. The
    // start and stop of another user's profile wait for logind's answers; other calls never do.
    Task<std::vector<VPNProfile>> loadProfilesAs(uid_t user);
    Task<std::string> saveProfileAs(VPNProfile profile, uid_t user);
    Task<void> removeProfileAs(std::string identifier, uid_t user);
    Task<void> startTunnelAs(std::string identifier, std::optional<ProviderOptions> options, uid_t user);
    Task<void> stopTunnelAs(std::string identifier, ProviderStopReason reason, TunnelStopKind kind, uid_t user);
    Task<void> pauseTunnelAs(std::string identifier, Date until, uid_t user);
    void sendMessageAs(const std::string& identifier, Bytes message, std::function<void(std::optional<Bytes>)> handler,
                       uid_t user);
    // Whether the user may see the profile: root, or its owner. An unknown profile is nobody's but root's.
    bool isVisibleTo(const std::string& identifier, uid_t user) const;
    // The profiles of other users (not root's) that hold the kill switch's table now, in identifier order: what
    // the user may see of them is that they block and that it may ask to stop them. None for root.
    std::vector<std::string> foreignTableHoldersFor(uid_t user) const;
    // Whether the application is connected now; none: it never is.
    void setApplicationPresence(std::function<bool()> present) { applicationPresent_ = std::move(present); }
    // How long a pause's end waits for a connected application.
    static constexpr Duration applicationPauseGrace = std::chrono::seconds(60);

    // For every known profile, what a start would be refused with whatever its tunnel's status (null when
    // nothing): removed, disabled in the store, its provider cannot run here, or the store cannot be read. One
    // read of the store.
    std::map<std::string, std::exception_ptr> startRefusals() const;
    // The profiles this service knows, in identifier order.
    std::vector<std::string> knownIdentifiers() const;
    // Stops every tunnel that runs.
    void stopAllTunnels(ProviderStopReason reason);
    // The host is stopping: every tunnel that runs stops, and from now on none starts (on-demand, a pause's end,
    // a request). Pauses keep their end in the store for the next run.
    void shutDown();
    // Some tunnel is starting, up or still stopping.
    bool hasActiveTunnels() const;
    // The machine is about to sleep: every tunnel that runs is told, and the completion follows once each has
    // answered (at once when none runs). After the wake every tunnel that runs is told again.
    void sleepAllTunnels(std::function<void()> completion);
    void wakeAllTunnels();

private:
    struct Tunnel {
        VPNStatus status = VPNStatus::disconnected;
        std::optional<Date> connectedDate;
        std::optional<Date> lastConnectedDate;
        std::shared_ptr<HostedTunnel> hosted;
        // Moves with every run, so a completion of an earlier run changes nothing.
        std::uint64_t run = 0;
        // The profile as last stored or read; none until the service has seen it in the store.
        std::optional<VPNProfile> profile;
        // Down because the application stopped it with a plain stop; cleared by the next start.
        bool stoppedByApplication = false;
        // With the stop: when the pause ends, and the wait for it.
        std::optional<Date> pausedUntil;
        TaskHandle pauseEnd;
        // What the current run's provider applied last.
        std::optional<PacketTunnelNetworkSettings> appliedSettings;
        // The user whose save created the profile (root for one without).
        uid_t owner = 0;
        // Stopped by another user while its owner had no session: down and without its table until the next
        // start, while the stored stop stays the owner's. Kept in the store's record.
        bool takenOver = false;
        // The DNS servers the table lets through while the run has applied none: those the run being started
        // expects, until its first settings report; through a replacing stop, those of the run it replaces, until
        // the next start, so the table keeps its form across a region switch.
        std::vector<std::string> expectedResolvers;
        bool replacing = false;
        // Why the last run's start failed (a VPNConnectionError); cleared by the next start.
        std::exception_ptr startFailure;
        // Saved new in this run of the host and not started since: a table it raises waits for that start.
        bool awaitsFirstStart = false;
    };
    enum class Act { change, start, stop, message };

    LocalVPNService(std::shared_ptr<VPNPreferencesStore> store, std::string application,
                    std::shared_ptr<TunnelHosting> hosting, Options options);

    static Task<std::vector<VPNProfile>> load(std::shared_ptr<LocalVPNService> self, uid_t user);
    static Task<std::string> save(std::shared_ptr<LocalVPNService> self, VPNProfile profile, uid_t user);
    static Task<void> remove(std::shared_ptr<LocalVPNService> self, std::string identifier, uid_t user);
    static Task<void> startAs(std::shared_ptr<LocalVPNService> self, std::string identifier,
                              std::optional<ProviderOptions> options, uid_t user);
    // pausedUntil: a pause rather than a stop.
    static Task<void> stopAs(std::shared_ptr<LocalVPNService> self, std::string identifier, ProviderStopReason reason,
                             TunnelStopKind kind, std::optional<Date> pausedUntil, uid_t user);

    std::shared_ptr<LocalVPNService> strongSelf();
    // Adds the profile's tunnel if new; a profile given replaces the one known. Saved: the profile's own save.
    void know(const std::string& identifier, const std::optional<VPNProfile>& profile = std::nullopt,
              bool saved = false);
    void setStatus(const std::string& identifier, Tunnel& tunnel, VPNStatus status);
    void postStatus(const std::string& identifier);
    // The stored profile a start would run, or the refusal.
    std::optional<VPNProfile> startable(const std::string& identifier, std::exception_ptr& refusal) const;
    std::optional<VPNProfile> startableAmong(const std::string& identifier, const std::vector<VPNProfile>& stored,
                                             std::exception_ptr& refusal) const;
    Tunnel* find(const std::string& identifier);
    const Tunnel* find(const std::string& identifier) const;
    void startUp();
    void evaluateOnDemand(const std::string& identifier);
    void evaluateOnDemandForAll();
    void updateKillSwitch();
    // Whether the profile's tunnel would want the table once started.
    bool wantsKillSwitch(const VPNProfile& profile) const;
    // For the journal: which profiles want the table standing, or why none does.
    std::string killSwitchReason(bool up) const;
    // Throws notPermitted unless the user may act on the stored profile (a missing one is left to the caller).
    // For a stop of another user's profile: that owner, whose absence alone allows it.
    std::optional<uid_t> checkOwner(const std::string& identifier, uid_t user, Act act) const;
    // Present also when logind cannot tell.
    static Task<bool> ownerHasSession(std::shared_ptr<LocalVPNService> self, uid_t owner);
    // The table the tunnel wants now; none once another user took it over and it is down.
    std::optional<KillSwitchRules> rulesOf(const Tunnel& tunnel) const;
    // The tunnel runs (the interface is its), or is down and still wants the table.
    bool holdsTable(const Tunnel& tunnel) const;
    // Takes over the other users' profiles (not root's) that hold the table and whose owners are away; true when
    // one still runs.
    bool takeOverFor(uid_t user, const std::string& except, const std::set<uid_t>& away);
    void takeOver(const std::string& identifier, uid_t user);
    // Keeps the application's plain stop (and a pause's end) with the stored profile; a failure is logged.
    void recordStop(const std::string& identifier, bool stopped, std::optional<Date> pausedUntil = std::nullopt);
    void recordTakeOver(const std::string& identifier, bool takenOver);
    void stop(const std::string& identifier, ProviderStopReason reason, TunnelStopKind kind,
              std::optional<Date> pausedUntil);
    // A switch ends without its next run: the table forgets the old run's servers and the interface kept for the
    // next run goes.
    void endSwitch(Tunnel& tunnel);
    // Waits for the end of the tunnel's pause, if it has one; replaces an earlier wait.
    void armPauseEnd(const std::string& identifier, Tunnel& tunnel, Duration grace = Duration::zero());
    void endPause(const std::string& identifier, Date until, bool graceOver);

    std::shared_ptr<VPNPreferencesStore> store_;
    std::shared_ptr<TunnelHosting> hosting_;
    Options options_;
    Logger log_{"com.korvel.vpn", "VPNService"};
    // The profiles this service has saved or loaded, by identifier.
    std::map<std::string, Tunnel> tunnels_;
    // Whether a full read of the store has told this service every profile; until then the kill switch is
    // left as it stands.
    bool profilesKnown_ = false;
    // The first change of the kill switch is a reconcile, which also takes away a table left by an earlier run.
    bool reconciled_ = false;
    // What the sink holds as far as this service knows (none: no table); unknown after a failed call.
    std::optional<std::optional<KillSwitchRules>> killSwitchTable_;
    // Why the last change of the kill switch failed; empty once one succeeds.
    std::string killSwitchFailure_;
    // Providers launched to answer one message for a tunnel that is down, until they answer.
    std::map<std::uint64_t, std::shared_ptr<HostedTunnel>> messageRuns_;
    std::uint64_t nextMessageRun_ = 0;
    std::function<bool()> applicationPresent_;
    bool shuttingDown_ = false;
    // The tunnel whose start raises the table now, so the journal says why it goes up.
    std::string raisingFor_;
};

} // namespace korvel::platform
