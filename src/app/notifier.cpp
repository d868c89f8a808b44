/*
 * Turns file calls, connection changes, finished tasks and expired sessions into desktop
 * notifications and tray updates. Callers and client callbacks only put events into a queue; one
 * thread takes them out in batches, handles them, runs the timers that are due and then brings the
 * tray up to date. Only the queue and the stop flag are therefore shared under the mutex. Clicks
 * on notifications return through the same queue. Shutdown must end the thread before the
 * notification service is released.
 */
#include "app/notifier.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "app/app.h"
#include "app/device_panel.h"
#include "app/runtime_supervisor.h"
#include "app/texts.h"
#include "base/log.h"
#include "company/client.h"
#include "platform/notifications.h"

namespace kestrune::app {

namespace {

using Clock = std::chrono::steady_clock;

// Names listed in a notification's body, the newest last.
constexpr size_t kNamesShown = 4;
// Operations already counted: a repeated call answers from its receipt and
// writes nothing new.
constexpr size_t kRecentOperations = 256;
// Notifications whose buttons still do something.
constexpr size_t kRememberedNotifications = 64;
// The page keeps asking after its session expired; one notice is enough.
constexpr auto kSessionNoticeQuiet = std::chrono::minutes(10);

// Any file call: the tray shows the activity.
struct FileCalled {};
// A completed write. The weak pointer lets a later click reach the client without keeping it alive
// until then.
struct FileWritten {
  const company::Client* client;
  std::weak_ptr<company::Client> weak;
  std::string grantID;
  std::string path;
  std::string operationID;
};
// The client pointer serves as an identity: it is compared, not dereferenced, so it may belong to
// a client that is already gone.
struct StatusChanged {
  const company::Client* client;
  company::Status status;
  std::string reason;
};
struct TaskDone {
  std::string status;
  std::string error;
};
struct ActionClicked {
  std::uint32_t id;
  std::string key;
};
struct SessionRejected {};
struct Refresh {};
using Event = std::variant<FileCalled, FileWritten, StatusChanged, TaskDone, SessionRejected,
                           ActionClicked, Refresh>;

// Files created in one granted directory close together.
struct Burst {
  std::weak_ptr<company::Client> client;
  std::string grantName;
  // Counts every file of the burst, while names keeps only the last kNamesShown.
  std::int64_t count = 0;
  std::deque<std::string> names;
  std::string newestOperation;
  Clock::time_point first, last;
};

// What the buttons of a notification that was shown act on.
struct Shown {
  enum Kind { Files, Device, Main } kind = Files;  // Main: a click shows the main window
  std::weak_ptr<company::Client> client;
  // Set for Files only: the newest operation of the burst, whose file the reveal button opens.
  std::string operationID;
};

// Any locale other than "zh" gets the English text.
std::string text(const std::string& locale, std::string_view key,
                 const std::vector<TextArg>& args = {}) {
  return desktopText(locale == "zh" ? "zh" : "en", key, args);
}

}  // namespace

// Held by a shared pointer so that callbacks can keep weak ones: a callback arriving after the
// Notifier is gone finds no Core and does nothing.
struct Notifier::Core : std::enable_shared_from_this<Notifier::Core> {
  explicit Core(App& a) : app(a) {}

  App& app;
  std::mutex mu;  // events, stopping
  std::condition_variable cv;
  std::deque<Event> events;
  bool stopping = false;
  std::thread thread;

  // The rest belongs to the thread.
  std::unique_ptr<platform::NotificationService> service;
  bool failureLogged = false;
  std::map<std::string, Burst> bursts;  // by grant id
  // Holds the same ids as recentOrder: the set answers the lookup, the queue knows which id is
  // oldest.
  std::set<std::string> recent;
  std::deque<std::string> recentOrder;
  std::deque<std::pair<std::uint32_t, Shown>> shown;
  const company::Client* current = nullptr;  // the client whose device state shows
  company::Status state;
  // Start of the present outage, empty while there is none; lostNotified tells whether the
  // employee has heard of it.
  std::optional<Clock::time_point> lostSince;
  bool lostNotified = false;
  Clock::time_point activityUntil{};
  std::optional<Clock::time_point> sessionToldAt;
  // The badge and tooltip last written, so that unchanged rounds leave the tray alone.
  std::optional<std::pair<shell::TrayBadge, std::string>> trayShown;
  bool trayForced = false;
  // The tray exists once the App has asked for its first refresh (which also
  // orders the App's write of the tray against the reads here).
  bool trayReady = false;

  void post(Event e) {
    {
      std::lock_guard lock(mu);
      // Events after the stop are dropped, as no thread would handle them.
      if (stopping) return;
      events.push_back(std::move(e));
    }
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Also catches events posted while the last batch was being handled: they sent their wake-up
      // when nobody was waiting.
      auto pending = [&] { return stopping || !events.empty(); };
      if (auto deadline = nextDeadline()) {
        // At the deadline this returns with an empty queue; the round still runs, for due and
        // showTray.
        cv.wait_until(lock, *deadline, pending);
      } else {
        cv.wait(lock, pending);
      }
      // Events still queued at this point are discarded.
      if (stopping) return;
      std::deque<Event> batch;
      batch.swap(events);
      // Handlers call into the App and the notification service, so the lock is released first;
      // posting threads do not wait for them.
      lock.unlock();
      for (auto& e : batch) std::visit([this](auto& ev) { handle(ev); }, e);
      due(Clock::now());
      showTray();
      lock.lock();
    }
  }

  // Must cover each time that due or showTray acts on, or the thread would sleep past it. If
  // notifyBurst were 2 s and notifyBurstLimit 10 s, files at 0 s and 1 s would make a burst due at
  // 3 s, and one file every second would make it due at 10 s.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    const AppTimings& t = app.config().timings;
    for (const auto& [id, b] : bursts)
      consider(std::min(b.last + t.notifyBurst, b.first + t.notifyBurstLimit));
    // Left out once the notice was sent: a deadline in the past would make the wait return at
    // once, round after round.
    if (lostSince && !lostNotified) consider(*lostSince + t.connectionLostNotice);
    if (activityUntil > Clock::now()) consider(activityUntil);
    return next;
  }

  // ---- events ----------------------------------------------------------

  void handle(FileCalled&) { activityUntil = Clock::now() + app.config().timings.trayActivity; }

  void handle(FileWritten& w) {
    activityUntil = Clock::now() + app.config().timings.trayActivity;
    // A repeated operation still lights the tray through the line above but is not counted as
    // another file.
    if (!recent.insert(w.operationID).second) return;
    recentOrder.push_back(w.operationID);
    // The 257th id pushes out the oldest, so the memory stays bounded; a repeat of that oldest id
    // would count as new.
    if (recentOrder.size() > kRecentOperations) {
      recent.erase(recentOrder.front());
      recentOrder.pop_front();
    }
    auto now = Clock::now();
    // The lookup creates an empty burst for a new directory, and a count of zero marks it as just
    // created.
    Burst& b = bursts[w.grantID];
    if (b.count == 0) {
      b.first = now;
      b.client = w.weak;
      b.grantName = grantName(w.weak, w.grantID);
    }
    ++b.count;
    b.names.push_back(w.path);
    // After files a to f the names are c, d, e, f and the count is 6.
    if (b.names.size() > kNamesShown) b.names.pop_front();
    b.newestOperation = w.operationID;
    b.last = now;
  }

  void handle(StatusChanged& c) {
    // The first client to report any other state takes over as the current one, and later reports
    // of the former client are ignored if they say "unpaired".
    if (c.status.State != "unpaired") current = c.client;
    // Clients that never paired (server checks, replaced clients) say nothing.
    if (c.client != current) return;
    // Copied before the assignment below overwrites it, because the disconnect notice depends on
    // the state that came before.
    std::string before = state.State;
    state = c.status;
    const std::string& now = state.State;
    if (now == "reconnecting") {
      // Repeated reports keep the first time, so the notice is due by the length of the whole
      // outage.
      if (!lostSince) lostSince = Clock::now();
      return;
    }
    // The return is announced only if the loss was; a short outage passes without either notice.
    bool wasLost = lostNotified;
    lostSince.reset();
    lostNotified = false;
    if (now == "online" && wasLost) {
      std::string locale = app.store().get().Locale;
      send({.title = text(locale, "notify.connection_back"),
            .body = text(locale, "notify.connection_back_body"),
            .actions = {}},
           {.kind = Shown::Device, .client = {}, .operationID = {}});
    } else if (now == "disconnected" && (before == "online" || before == "reconnecting")) {
      // A second "disconnected" report does not get here, since the state before it is then
      // "disconnected" too.
      std::string locale = app.store().get().Locale;
      send({.title = text(locale,
                          c.reason == "expired" ? "notify.session_expired" : "notify.disconnected"),
            .body = text(locale, "notify.pair_again"),
            .actions = {}},
           {.kind = Shown::Device, .client = {}, .operationID = {}});
    }
  }

  void handle(TaskDone& d) {
    if (d.status != "completed" && d.status != "failed") return;
    // In front of the employee the page shows it; only a hidden window needs telling.
    shell::Window* main = app.mainWindow();
    if (!main || (main->isVisible() && !main->isMinimised())) return;
    std::string locale = app.store().get().Locale;
    bool failed = d.status == "failed";
    send({.title = text(locale, failed ? "notify.task_failed" : "notify.task_completed"),
          .body = failed && !d.error.empty() ? runtimeErrorText(d.error) : std::string(),
          .actions = {}},
         {.kind = Shown::Main, .client = {}, .operationID = {}});
  }

  void handle(SessionRejected&) {
    // A visible workspace shows its own sign-in page.
    shell::Window* main = app.mainWindow();
    if (!main || (main->isVisible() && !main->isMinimised())) return;
    auto now = Clock::now();
    // If the notice went out at 12:00, a rejection at 12:05 is silent and one at 12:10 is told
    // again.
    if (sessionToldAt && now < *sessionToldAt + kSessionNoticeQuiet) return;
    sessionToldAt = now;
    std::string locale = app.store().get().Locale;
    send({.title = text(locale, "notify.signin_expired"),
          .body = text(locale, "notify.signin_again"),
          .actions = {}},
         {.kind = Shown::Main, .client = {}, .operationID = {}});
  }

  void handle(ActionClicked& a) {
    const Shown* target = nullptr;
    // The loop runs to the end on purpose of order: should an id occur twice, the newest entry
    // wins.
    for (const auto& [id, s] : shown)
      if (id == a.id) target = &s;
    // Notifications pushed out of the remembered 64 no longer react to clicks.
    if (!target) return;
    if (target->kind == Shown::Main) {
      app.showWindow();
      return;
    }
    if (target->kind == Shown::Files && a.key == kActionReveal) {
      auto client = target->client.lock();
      // The client was replaced or closed since the notification, so nothing can resolve the file
      // any more.
      if (!client) return;
      auto path = client->ResultPath(target->operationID);
      if (!path) {
        logError("reveal written file", path.error());
        return;
      }
      if (auto r = app.config().revealFile(path->string()); !r)
        logError("reveal written file", r.error());
      return;
    }
    // "Show records", and a click on the notification itself.
    app.devicePanel().ShowDevicePanel();
  }

  void handle(Refresh&) {
    trayReady = true;
    // Makes the next showTray write even an unchanged view, because the App may have written the
    // tray itself in between.
    trayForced = true;
  }

  // ---- timers ----------------------------------------------------------

  void due(Clock::time_point now) {
    const AppTimings& t = app.config().timings;
    for (auto it = bursts.begin(); it != bursts.end();) {
      if (now >= it->second.last + t.notifyBurst || now >= it->second.first + t.notifyBurstLimit) {
        notifyFiles(it->second);
        // The next file in this directory starts a new burst with its own first time and count.
        it = bursts.erase(it);
      } else {
        ++it;
      }
    }
    if (lostSince && !lostNotified && now >= *lostSince + t.connectionLostNotice) {
      // Set before sending, so a failing notification service does not cause another attempt each
      // round.
      lostNotified = true;
      std::string locale = app.store().get().Locale;
      send({.title = text(locale, "notify.connection_lost"),
            .body = text(locale, "notify.connection_lost_body"),
            .actions = {}},
           {.kind = Shown::Device, .client = {}, .operationID = {}});
    }
  }

  void notifyFiles(const Burst& b) {
    Settings settings = app.store().get();
    // Read when the burst ends, not when its files arrive, so switching the setting off silences a
    // burst already collected.
    if (!settings.notifyAgentWrites) return;
    const std::string& locale = settings.Locale;
    // The Chinese text takes the directory name before the count, the English one the count first,
    // with a separate text for a single file.
    std::string title =
        locale == "zh"
            ? text(locale, "notify.files_created", {b.grantName, b.count})
            : text(locale, b.count == 1 ? "notify.files_created_1" : "notify.files_created",
                   {b.count, b.grantName});
    std::string body;
    // With 6 files and 4 names the body is "…" followed by the four newest names, each on its own
    // line.
    if (b.count > static_cast<std::int64_t>(b.names.size())) body = "…";
    for (const auto& name : b.names) {
      if (!body.empty()) body += "\n";
      body += name;
    }
    send({.title = title,
          .body = body,
          .actions = {{kActionReveal, text(locale, "notify.action_reveal")},
                      {kActionRecords, text(locale, "notify.action_records")}}},
         {.kind = Shown::Files, .client = b.client, .operationID = b.newestOperation});
  }

  // Falls back to the id when the client is gone or no longer lists the grant, so the title still
  // names something.
  std::string grantName(const std::weak_ptr<company::Client>& weak, const std::string& id) {
    if (auto client = weak.lock()) {
      for (const auto& g : client->Grants())
        if (g.ID == id) return g.Name;
    }
    return id;
  }

  // ---- the service -----------------------------------------------------

  void send(const platform::Notification& n, Shown target) {
    // Opened with the first notification, and again after a failure has reset it.
    if (!service) {
      // Weak, because Core owns the service that holds this callback; a shared pointer would form
      // a cycle and neither would be freed.
      std::weak_ptr<Core> self = weak_from_this();
      auto opened =
          app.config().openNotifications([self](std::uint32_t id, const std::string& key) {
            if (auto core = self.lock()) core->post(ActionClicked{id, key});
          });
      if (!opened) {
        failed(opened.error());
        return;
      }
      service = std::move(*opened);
    }
    auto id = service->notify(n);
    if (!id) {
      // The next notification connects afresh: the service may have restarted.
      service.reset();
      failed(id.error());
      return;
    }
    // A success arms the log line again, so the next outage of the service is reported too.
    failureLogged = false;
    shown.emplace_back(*id, std::move(target));
    if (shown.size() > kRememberedNotifications) shown.pop_front();
  }

  // One line while the service stays unavailable, not one per event.
  void failed(const Error& e) {
    if (failureLogged) return;
    failureLogged = true;
    logError("show notification", e);
  }

  // ---- the tray --------------------------------------------------------

  void showTray() {
    if (!trayReady) return;
    shell::Tray* tray = app.tray();
    if (!tray) return;
    std::string locale = app.store().get().Locale;
    std::string server = app.companyURL();
    bool active = Clock::now() < activityUntil;
    shell::TrayBadge badge = shell::TrayBadge::None;
    // A connection problem outranks activity, so a file call does not hide it.
    if (state.State == "reconnecting" || state.State == "disconnected") {
      badge = shell::TrayBadge::Attention;
    } else if (active) {
      badge = shell::TrayBadge::Activity;
    }
    std::string tooltip = "kestrune";
    if (!server.empty()) {
      // The activity text needs an online connection; otherwise the state names the text, as in
      // "tray.reconnecting".
      std::string key = active && state.State == "online" ? "tray.activity" : "tray." + state.State;
      tooltip += " · " + server + " · " + text(locale, key);
    }
    auto view = std::make_pair(badge, tooltip);
    if (trayShown == view && !trayForced) return;
    trayForced = false;
    trayShown = view;
    tray->setBadge(badge);
    tray->setTooltip(tooltip);
  }
};

// The thread takes a plain pointer, which stays valid because the destructor joins the thread
// before core_ is released.
Notifier::Notifier(App& app) : core_(std::make_shared<Core>(app)) {
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

Notifier::~Notifier() { stop(); }

void Notifier::stop() {
  {
    std::lock_guard lock(core_->mu);
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    core_->stopping = true;
  }
  core_->cv.notify_all();
  // A second call, such as the destructor's after an explicit stop, finds nothing left to join.
  if (core_->thread.joinable()) core_->thread.join();
  // Joins the service's own thread, which may be handing on a click.
  core_->service.reset();
}

// The callbacks hold Core and client weakly, so neither is kept alive by the events stored in the
// client.
void Notifier::watch(const std::shared_ptr<company::Client>& client) {
  std::weak_ptr<Core> core = core_;
  std::weak_ptr<company::Client> weak = client;
  const company::Client* id = client.get();
  company::ChannelEvents events;
  events.onStatus = [core, id](const company::Status& now, const std::string& reason) {
    if (auto c = core.lock()) c->post(StatusChanged{id, now, reason});
  };
  events.onFileCall = [core, id, weak](const files::Frame& call, const files::FileResult& result) {
    auto c = core.lock();
    if (!c) return;
    // Only a completed write is counted as a file; a failed one, like any other call, just shows
    // activity.
    if (call.Tool == "local_write_file" && result.Kind == "local_file" &&
        result.Status == "completed") {
      c->post(FileWritten{id, weak, call.GrantID, result.Path, result.OperationID});
    } else {
      c->post(FileCalled{});
    }
  };
  client->setEvents(std::move(events));
}

// Like the two methods below it only queues an event, so the caller does not wait for the
// notification service or the tray.
void Notifier::taskDone(const std::string& status, const std::string& error) {
  core_->post(TaskDone{status, error});
}

void Notifier::sessionExpired() { core_->post(SessionRejected{}); }

void Notifier::refreshTray() { core_->post(Refresh{}); }

}  // namespace kestrune::app
