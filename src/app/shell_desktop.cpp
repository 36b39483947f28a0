/*
 * Puts the application's windows on screen with GTK and WebKitGTK and carries calls between their
 * pages and the back end. run() turns its calling thread into the window thread, creates the web
 * context and the windows, and stays in the GTK loop until quit() ends it. Other threads reach the
 * windows through post(); those that need a result wait in short steps, so the end of the loop
 * releases them. A page's call goes from the injected script to a worker thread, and its reply is
 * posted back to the window thread. Events travel the other way as scripts. open_desktop_display()
 * must succeed before run().
 */
#include "app/shell_desktop.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro would rewrite ShellPlatform::Status.
#undef Status
#endif
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "app/ipc_message.hpp"

namespace qv::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Quintavelor";
// Names the folder under the user's data and cache directories; with another value the pages would
// start with empty storage.
constexpr const char* kIdentifier = "com.quintavelor.app";
// Carries no trailing slash: create_window appends a page path that begins with one, and
// on_scheme_request cuts exactly this prefix to get the path back. Its scheme must stay the one
// registered in create_context.
constexpr std::string_view kOrigin = "app://localhost";
constexpr const char* kNoWindow = "janela inexistente";
constexpr const char* kLoopEnded = "o laço de janelas já terminou";

// Filled by position in kWindows, so a field added in the middle shifts the values after it, and
// the run of bools would still compile.
struct WindowConfig {
  const char* label;
  const char* page;
  int width, height;
  int min_width, min_height;  // 0: no minimum of its own (the window keeps its size)
  bool resizable, fullscreen, maximized, decorated, above;
  std::optional<GdkRGBA> background;
};

// The two windows of the application, hidden at creation; the start-up
// decides when each is shown.
const WindowConfig kWindows[] = {
    {"splash", "/screens/splash/splash.html", 640, 388, 0, 0, false, false, false, false, true,
     GdkRGBA{240 / 255.0, 249 / 255.0, 244 / 255.0, 1.0}},
    {"main", "/screens/login/login.html", 1366, 768, 1024, 600, true, true, true, true, false, std::nullopt},
};

// The command and event client of every page, injected into the top frame
// before the page's own scripts; frames use the top window's. The back end
// answers {"ok": value} or {"err": text}, so a rejection is always the text.
constexpr std::string_view kClientScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__QV_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var native = handlers && handlers.qvIpc;
  if (!native) return;
  var post = native.postMessage.bind(native);
  var listeners = new Map();
  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var shell = {
    invoke: function (cmd, args) {
      var message;
      try {
        message = JSON.stringify({ cmd: cmd, args: args === undefined ? null : args });
      } catch (e) {
        return Promise.reject('Argumentos inválidos: ' + String(e && e.message ? e.message : e));
      }
      return post(message).then(function (text) {
        var r = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(r, 'ok')) return r.ok;
        return Promise.reject(typeof r.err === 'string' ? r.err : 'Falha na comunicação com o aplicativo.');
      }, function (e) {
        return Promise.reject(e && typeof e.message === 'string' ? e.message : String(e));
      });
    },
    event: {
      listen: function (name, handler) {
        var set = listeners.get(name);
        if (!set) { set = new Set(); listeners.set(name, set); }
        set.add(handler);
        return Promise.resolve(function () { set.delete(handler); });
      }
    }
  };
  Object.defineProperty(shell, '__deliver', { value: deliver });
  Object.defineProperty(window, '__QV_SHELL__', { value: shell });
})();
)JS";

bool is_own_page(std::string_view uri) {
  return uri == kOrigin || (uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/');
}

// What a frame of ours may load: our pages, and the empty documents that
// scripts write into (the print frame).
bool may_load(std::string_view uri) { return is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc"; }

// Bytes that are not valid UTF-8 are replaced; the library's default is to throw, and one bad byte
// in a payload would then lose the whole event.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Threads for the IPC command: a call may wait up to 45 s for the start-up,
// so an idle thread is reused when there is one and a new one started when
// there is not; threads idle for a while end.
class Workers {
 public:
  // Compares the queue with the idle count because a notified thread still counts as idle until it
  // wakes, while its work is still queued. With two idle threads and two items waiting, a third
  // item gives 3 > 2 and starts a thread. At the thread limit the item stays queued; the notice
  // may reach nobody, but a busy thread looks at the queue again before it sleeps.
  void submit(std::function<void()> work) {
    std::lock_guard g(m_);
    queue_.push_back(std::move(work));
    if (queue_.size() > idle_ && total_ < kMaxThreads) {
      ++total_;
      std::thread([this] { loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kMaxThreads = 128;
  // Holds the lock except while work runs. The thread was already counted in total_ by submit, so
  // here it only takes itself off when it leaves.
  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      // The condition is tested once more when the time runs out, still under the lock, so a
      // thread leaves only when the queue is empty and no item is stranded by its exit.
      const bool got = cv_.wait_for(lk, 30s, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --total_;
        return;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        work();
      } catch (...) {
        // The work answers its own failures; nothing may end this thread.
      }
      // The finished work is destroyed at the end of this turn, after the lock is taken again, so
      // nothing it captured may call submit from a destructor.
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Threads waiting in loop(), including those notified but not yet awake.
  size_t idle_ = 0;
  // Threads started and not yet ended, busy or idle.
  size_t total_ = 0;
};

struct Window;

}  // namespace

// Shared ownership lets a page call that is still running on a worker thread keep this object
// alive after the shell itself has been destroyed.
struct DesktopShell::Impl : std::enable_shared_from_this<DesktopShell::Impl> {
  Impl(EmbeddedAssetSet a, Options o) : assets(a), options(std::move(o)) {}

  EmbeddedAssetSet assets;
  Options options;
  // Called on worker threads, possibly several at once, and read without a lock; it has to be set
  // before run() loads the pages.
  IpcHandler ipc;
  // Asked on the main thread before a window closes; true keeps the window open.
  CloseHandler on_close;
  // Starts as the constructing thread and is set again by run(). on_main compares against it to
  // choose between a direct call and a posted one.
  std::thread::id main_thread = std::this_thread::get_id();
  // Set once the loop has returned. From then on post() refuses work, and the threads waiting for
  // an answer give up.
  std::atomic<bool> ended{false};
  std::atomic<int> exit_code{0};
  // Never destroyed: detached worker threads use it until the process ends.
  Workers* workers = new Workers;
  WebKitWebContext* context = nullptr;
  // Remembers a quit asked while no loop was running, since gtk_main_quit can only end a running
  // one; run() then skips the loop.
  bool quit_before_loop = false;
  bool icon_warned = false;
  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  bool post(std::function<void()> work);
  template <class F>
  auto on_main(F f) -> decltype(f());
  template <class F>
  Status act(std::string_view label, F f);
  Window* find(std::string_view label);

  void create_context();
  void create_window(const WindowConfig& c);
  void forget(Window* w);
  void quit();
  bool close_stopped(const std::string& label);
  std::string answer(std::string message, bool own_page);
  void activate_now();
  void raise(Window& w);
  void focus_now(Window& w);
  std::expected<void, std::string> load_default_icon();
  void shutdown();
};

namespace {

// Its address is the user data of every signal connected in create_window. It lives behind a
// unique_ptr in the window map, so the address stays the same however the map changes, until
// forget() frees it.
struct Window {
  DesktopShell::Impl* impl = nullptr;
  std::string label;
  // None of these three pointers owns a reference: GTK holds the top-level window, the window
  // holds the view, and the view holds the content manager.
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // The state last asked for, overwritten by what the window manager reports:
  // a hidden window has nothing to report yet.
  bool fullscreen = false;
  bool minimized = false;
  // Read by raise(), which must not take the on-top state away from a window meant to keep it.
  bool above = false;
  // Empty until the page's process has died for the first time.
  std::optional<std::chrono::steady_clock::time_point> last_reload;
};

// The answer for a caller whose work can no longer run: plain false where the result is a bool, as
// in exists(), and the error text where it is an expected.
template <class R>
R loop_ended() {
  if constexpr (std::is_same_v<R, bool>)
    return false;
  else
    return std::unexpected(std::string(kLoopEnded));
}

// Window managers may refuse to bring a window forward when the request carries an old or missing
// time, so under X11 the server is asked for its current one. A window without a GdkWindow yet, or
// another display system, gets GDK_CURRENT_TIME.
uint32_t user_time(GtkWidget* widget) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* g = gtk_widget_get_window(widget);
  if (g && GDK_IS_X11_WINDOW(g)) return gdk_x11_get_server_time(g);
#endif
  (void)widget;
  return GDK_CURRENT_TIME;
}

// ---- signal handlers (main thread)

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // TRUE ends the signal here and the window stays; FALSE lets GTK go on and destroy it, which
  // leads to on_destroy.
  return w->impl->close_stopped(w->label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Frees the Window, so nothing may use `w` after this call.
  w->impl->forget(w);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto s = e->new_window_state;
  // Only the bits named in changed_mask are news. The other flags keep what was last asked for or
  // reported.
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) w->fullscreen = (s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) w->minimized = (s & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (e->changed_mask & GDK_WINDOW_STATE_ABOVE) w->above = (s & GDK_WINDOW_STATE_ABOVE) != 0;
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  // TRUE tells WebKit that the decision has been made here, while FALSE leaves it to the default
  // handling. Anything that wants a new window is refused, whatever its address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Applies to frames as well as to the page itself, which is why may_load admits the empty
    // documents. A request without an address is refused.
    if (!uri || !may_load(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

// Returning no view means that none is opened for a script's request for a new window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* r, gpointer) {
  // No page is granted a permission; TRUE keeps WebKit from applying its own default afterwards.
  webkit_permission_request_deny(r);
  return TRUE;
}

// A page whose process died would stay blank; it is loaded again, unless it
// died again right after the last reload (a page that kills its process
// every time would otherwise keep the machine busy).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The process was ended on purpose through WebKit's own interface, so there is nothing to bring
  // back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* w = static_cast<Window*>(data);
  const auto now = std::chrono::steady_clock::now();
  // Measured from the last reload, on a clock that changes of the system time do not move. A page
  // that dies at 0 s is reloaded; if it dies again at 6 s only the message is written, but at 25 s
  // it would be reloaded once more.
  if (w->last_reload && now - *w->last_reload < 10s) {
    std::fprintf(stderr, "[Quintavelor] A página da janela %s parou de novo.\n", w->label.c_str());
    return;
  }
  std::fprintf(stderr, "[Quintavelor] A página da janela %s parou; recarregando.\n", w->label.c_str());
  w->last_reload = now;
  webkit_web_view_reload(view);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string text;
  // A message that is not a string goes on as empty text, so the page still receives a reply.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  // Read here because the view may be touched on the main thread only; the worker gets just the
  // verdict. This is the address of the window's page at the moment of the call.
  const char* uri = webkit_web_view_get_uri(w->view);
  const bool own = uri && is_own_page(uri);
  JSCContext* js = jsc_value_get_context(value);
  // The reply is sent after this handler has returned, so the script context and the reply object
  // each need a reference of their own. The posted work below gives both back.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // The call never runs on this thread: it may wait for the database.
  w->impl->workers->submit([impl = w->impl->shared_from_this(), text = std::move(text), own, js, reply]() mutable {
    // Runs the handler on the worker and always yields an envelope, for a foreign page too. Only
    // the text crosses back: WebKit objects are used and released on the main thread.
    const std::string envelope = impl->answer(std::move(text), own);
    impl->post([js, reply, envelope] {
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  // Tells WebKit that the message is taken and that its answer will come later.
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Acesso negado.");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string target(uri.substr(kOrigin.size()));
  if (target.empty()) target = "/";
  auto asset = serve_asset(impl->assets, target);
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Não encontrado.");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const gsize size = asset->body.size();
  // Copies the body, because WebKit may read the stream after `asset` has gone out of scope.
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // WebKit takes this as the bare MIME type (a parameter would make scripts
  // fail the nosniff check); the charset travels in the header below.
  const std::string mime = asset->content_type.substr(0, asset->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->policy) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references; WebKit holds what it needs until the response has been
  // read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Shared by the waiting thread and the callback, so either may let go first: a wait given up at
// the end of the loop leaves a valid promise for a late answer.
struct Evaluation {
  std::promise<std::expected<json, std::string>> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes over the heap-allocated pointer made in evaluate(), so it is released on each way out.
  std::unique_ptr<std::shared_ptr<Evaluation>> holder(static_cast<std::shared_ptr<Evaluation>*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!v) {
    (*holder)->done.set_value(std::unexpected(std::string(error ? error->message : "falha ao avaliar o script")));
    g_clear_error(&error);
    return;
  }
  // Stays null when the script returns undefined or null, or a value that has no JSON form.
  json out = nullptr;
  if (!jsc_value_is_undefined(v) && !jsc_value_is_null(v)) {
    if (char* s = jsc_value_to_json(v, 0)) {
      // Parsed without exceptions, as one must not travel up through WebKit's C code that called
      // this function.
      out = json::parse(s, nullptr, false);
      g_free(s);
    }
  }
  g_object_unref(v);
  (*holder)->done.set_value(std::move(out));
}

// JSON text is also a valid script expression, so name and payload are inserted as dumped: an
// event named a"b arrives as "a\"b" and cannot end the string early. A page without the client
// object skips the delivery, and the closing void 0 leaves no result to convert.
std::string delivery_script(std::string_view event, const json& payload) {
  return "window.__QV_SHELL__ && window.__QV_SHELL__.__deliver(" + dump(json(event)) + ", " + dump(payload) +
         "); void 0;";
}

}  // namespace

// ---- main-thread plumbing

bool DesktopShell::Impl::post(std::function<void()> work) {
  // May be called from any thread. True means that the work was queued, not that it has run; work
  // queued before the loop starts waits for it.
  if (ended) return false;
  // Always a source of the default context, never g_main_context_invoke: that
  // runs the work on the calling thread whenever no loop owns the context.
  auto* task = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // An idle source would normally run after redraws and other pending events; the default priority
  // keeps replies and window calls from waiting behind them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // G_SOURCE_REMOVE makes the task run once. The second function frees it, also when the source is
  // dropped without having run.
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

// Runs `f` on the main thread and returns its result. Called on that thread it runs at once,
// because waiting there would block the very loop that has to do the work. Elsewhere the caller
// may give up while the work is still queued, so `f` must own copies of what it uses and must not
// refer to the caller's locals.
template <class F>
auto DesktopShell::Impl::on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == main_thread) return f();
  // Shared because the posted work may fulfil it after the waiting thread has left.
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  if (!post([f = std::move(f), done]() mutable { done->set_value(f()); })) return loop_ended<R>();
  // Nothing signals the future when the loop ends, so `ended` is looked at every 50 ms.
  while (result.wait_for(50ms) != std::future_status::ready)
    if (ended) return loop_ended<R>();
  return result.get();
}

// Finds the window and applies `f` to it on the main thread. The label is copied since the view's
// text may be gone by the time the work runs. Success means that the request was made, not that
// the window manager has followed it.
template <class F>
ShellPlatform::Status DesktopShell::Impl::act(std::string_view label, F f) {
  return on_main([this, l = std::string(label), f]() -> Status {
    Window* w = find(l);
    if (!w) return std::unexpected(std::string(kNoWindow));
    f(*w);
    return {};
  });
}

// Main thread only. The pointer holds until forget() removes the window; an unknown label gives
// null.
Window* DesktopShell::Impl::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// ---- windows

void DesktopShell::Impl::create_context() {
  WebKitWebsiteDataManager* data = nullptr;
  if (!options.data_dir.empty()) {
    // With data_dir "/d" and no cache_dir the cache goes to "/d/cache". Without a data_dir no
    // manager is made, and WebKit uses its own default places.
    const std::string cache = options.cache_dir.empty() ? (options.data_dir / "cache").string() : options.cache_dir.string();
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // Every file is in memory already; WebKit need not cache them again.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The raw `this` stays valid for the handler because shutdown() releases the context before the
  // object goes.
  webkit_web_context_register_uri_scheme(context, "app", on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes the pages count as a secure context, which some web interfaces require; the next call
  // lets them request this scheme under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

void DesktopShell::Impl::create_window(const WindowConfig& c) {
  auto w = std::make_unique<Window>();
  w->impl = this;
  w->label = c.label;

  // The script and the message handler are attached before the view exists, so the first page
  // already finds both when it loads.
  w->content = webkit_user_content_manager_new();
  WebKitUserScript* client =
      webkit_user_script_new(kClientScript.data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, client);
  webkit_user_script_unref(client);
  // Connected before the handler is registered, so no message can arrive unheard. The name must
  // match the one the client script looks up.
  g_signal_connect(w->content, "script-message-with-reply-received::qvIpc", G_CALLBACK(on_ipc_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "qvIpc", nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE, nullptr);
  // The context and the content manager can only be given to a view at its construction, hence the
  // generic constructor.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(w->content);  // the view holds it

  w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->widget);
  gtk_window_set_title(gw, kTitle);
  // Lets window managers (and people) tell the two windows apart.
  gtk_window_set_role(gw, c.label);
  // The main window opens at 1366x768 and can shrink to 1024x600. The splash has minimums of 0, so
  // its own 640x388 becomes the request below.
  gtk_window_set_default_size(gw, c.width, c.height);
  // The web view's request is the window's minimum inner size; a window that
  // keeps its size asks for exactly that size.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), c.min_width ? c.min_width : c.width,
                              c.min_height ? c.min_height : c.height);
  gtk_window_set_resizable(gw, c.resizable);
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gw, c.decorated);
  gtk_window_set_keep_above(gw, c.above);
  w->above = c.above;
  if (c.maximized) gtk_window_maximize(gw);
  if (c.fullscreen) gtk_window_fullscreen(gw);
  w->fullscreen = c.fullscreen;
  // The colour goes on both the view and the window around it, so neither shows another one before
  // the page has painted. Adding 0.5 rounds: 240 / 255.0 * 255 may land just under 240, and the
  // cast alone would make it 239.
  if (c.background) {
    webkit_web_view_set_background_color(w->view, &*c.background);
    GtkCssProvider* css = gtk_css_provider_new();
    char* rule = g_strdup_printf("window { background-color: rgb(%d, %d, %d); }",
                                 static_cast<int>(c.background->red * 255 + 0.5),
                                 static_cast<int>(c.background->green * 255 + 0.5),
                                 static_cast<int>(c.background->blue * 255 + 0.5));
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    g_free(rule);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->widget), GTK_WIDGET(w->view));
  // Only the view is shown; the window stays hidden until show() or activate_now() is called.
  gtk_widget_show(GTK_WIDGET(w->view));

  // The address passed as user data survives the move into the map below, because only the
  // unique_ptr moves.
  g_signal_connect(w->widget, "delete-event", G_CALLBACK(on_delete_event), w.get());
  g_signal_connect(w->widget, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->widget, "window-state-event", G_CALLBACK(on_window_state), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

  const std::string uri = std::string(kOrigin) + c.page;
  // Loading starts while the window is still hidden, so the page can be ready by the time it is
  // shown.
  webkit_web_view_load_uri(w->view, uri.c_str());
  windows.emplace(c.label, std::move(w));
}

// The one place where a window leaves the map, whether it was closed or is being shut down.
void DesktopShell::Impl::forget(Window* w) {
  // All three objects let go of the record before it is freed; a later signal would otherwise
  // reach a dead pointer.
  g_signal_handlers_disconnect_by_data(w->widget, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  auto it = windows.find(w->label);
  // Frees `w`. With the last window gone, the loop is asked to end.
  if (it != windows.end()) windows.erase(it);
  if (windows.empty()) quit();
}

void DesktopShell::Impl::quit() {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  else
    quit_before_loop = true;
}

bool DesktopShell::Impl::close_stopped(const std::string& label) {
  // Without a handler each window may close.
  if (!on_close) return false;
  try {
    return on_close(label);
  } catch (...) {
    return false;  // a failing handler never keeps a window open
  }
}

std::string DesktopShell::Impl::answer(std::string message, bool own_page) {
  // Runs on a worker thread. A foreign page is refused before its message is even parsed.
  if (!own_page) return ipc_reply_text(std::unexpected(std::string("Acesso negado.")));
  return answer_ipc_message(std::move(message), ipc);
}

void DesktopShell::Impl::focus_now(Window& w) {
  // Presenting a hidden window would also show it, and only the start-up and activate_now decide
  // that.
  if (!gtk_widget_get_visible(w.widget)) return;
  gtk_window_present_with_time(GTK_WINDOW(w.widget), user_time(w.widget));
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
}

void DesktopShell::Impl::raise(Window& w) {
  GtkWindow* gw = GTK_WINDOW(w.widget);
  gtk_window_present_with_time(gw, user_time(w.widget));
  // The plain request was enough, so the on-top detour is skipped.
  if (gtk_window_is_active(gw)) return;
  // Window managers that refuse a plain request usually take a window that
  // was briefly on top of everything; one that is on top already needs no trick.
  if (!w.above) {
    gtk_window_set_keep_above(gw, TRUE);
    gtk_window_set_keep_above(gw, FALSE);
  }
  gtk_window_present_with_time(gw, user_time(w.widget));
}

void DesktopShell::Impl::activate_now() {
  Window* main = find("main");
  Window* splash = find("splash");
  Window* target = nullptr;
  // While both exist, the main window is chosen once it has been shown or minimized; before that
  // the start-up is still running and the splash is what the user can see.
  if (main && splash)
    target = gtk_widget_get_visible(main->widget) || main->minimized ? main : splash;
  else if (main)
    target = main;
  else if (splash)
    target = splash;
  else if (!windows.empty())
    target = windows.begin()->second.get();
  if (!target) return;
  // Restored first, as a minimized window could otherwise stay in the task bar although it is
  // shown.
  gtk_window_deiconify(GTK_WINDOW(target->widget));
  gtk_widget_show(target->widget);
  raise(*target);
  focus_now(*target);
}

std::expected<void, std::string> DesktopShell::Impl::load_default_icon() {
  const AssetEntry* e = find_asset(assets, "/assets/logo.webp");
  if (!e) return std::unexpected(std::string("/assets/logo.webp ausente"));
  const std::string bytes = asset_bytes(*e);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The loader is closed only after a full write; closing is also where a truncated image is found
  // out.
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  std::string why = error ? error->message : "formato não reconhecido";
  g_clear_error(&error);
  // The picture belongs to the loader. Setting it as default icon takes a reference, so the loader
  // can be released below.
  GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon) gtk_window_set_default_icon(icon);
  // A loader has to be closed before its last reference goes; this covers the paths where writing
  // or closing failed.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!icon) return std::unexpected(why);
  return {};
}

void DesktopShell::Impl::shutdown() {
  for (auto it = windows.begin(); it != windows.end();) {
    // The iterator moves on before forget() erases the entry it pointed to.
    Window* w = (it++)->second.get();
    GtkWidget* widget = w->widget;
    // Comes before the destroy call, so that on_destroy is no longer connected and cannot forget
    // the window a second time. The widget was saved above because `w` is freed here.
    forget(w);
    gtk_widget_destroy(widget);
  }
  // Released after the windows, whose views were built on it.
  if (context) {
    g_object_unref(context);
    context = nullptr;
  }
}

// ---- the shell

std::expected<void, std::string> open_desktop_display() {
  if (auto missing = missing_desktop_display()) return std::unexpected(*missing);
  // Numbers keep the C notation everywhere in the back end; GTK's own texts
  // still follow the user's language.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  g_set_prgname("quintavelor");
  g_set_application_name(kTitle);
  // Reports failure and returns, where plain gtk_init would end the process without a message of
  // ours.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    // A DISPLAY that is set and not empty is named first, then WAYLAND_DISPLAY; with neither, the
    // quotes stay empty.
    const std::string which = d && *d ? d : wl ? wl : "";
    return std::unexpected("Não foi possível abrir a tela gráfica \"" + which + "\". " + std::string(kDesktopHeadlessHint));
  }
  return {};
}

DesktopShell::Options DesktopShell::default_options() {
  Options o;
  const char* data = g_get_user_data_dir();
  const char* cache = g_get_user_cache_dir();
  // A missing or relative directory leaves the option empty, and create_context then falls back to
  // WebKit's default.
  if (data && data[0] == '/') o.data_dir = fs::path(data) / kIdentifier;
  if (cache && cache[0] == '/') o.cache_dir = fs::path(cache) / kIdentifier;
  return o;
}

DesktopShell::DesktopShell(EmbeddedAssetSet assets, Options options)
    : impl_(std::make_shared<Impl>(assets, std::move(options))) {}
DesktopShell::~DesktopShell() = default;

void DesktopShell::set_ipc(IpcHandler h) { impl_->ipc = std::move(h); }
void DesktopShell::set_close_handler(CloseHandler h) { impl_->on_close = std::move(h); }

int DesktopShell::run(const std::function<void()>& on_ready) {
  auto& i = *impl_;
  // Taken again here, since the shell may have been constructed on another thread.
  i.main_thread = std::this_thread::get_id();
  i.create_context();
  for (const auto& c : kWindows) i.create_window(c);
  // Runs with the windows already in the map but before the loop. Work it posts is queued until
  // gtk_main starts, and it must not wait on this thread for such work.
  if (on_ready) on_ready();
  // Skipped when on_ready has already closed the last window, as nothing would be left to end the
  // loop.
  if (!i.quit_before_loop && !i.windows.empty()) gtk_main();
  // Set before the windows are destroyed: waiting threads are released, and no new work is
  // accepted for windows about to go.
  i.ended = true;
  i.shutdown();
  return i.exit_code.load();
}

void DesktopShell::activate_existing_window() {
  (void)impl_->post([i = impl_.get()] { i->activate_now(); });
}

bool DesktopShell::post(std::function<void()> work) { return impl_->post(std::move(work)); }

// Gives the X11 window id. A window that has no GdkWindow yet, or one on another display system,
// gives an error.
std::expected<uint64_t, std::string> DesktopShell::native_handle(std::string_view label) {
  return impl_->on_main([i = impl_.get(), l = std::string(label)]() -> std::expected<uint64_t, std::string> {
    Window* w = i->find(l);
    if (!w) return std::unexpected(std::string(kNoWindow));
    GdkWindow* g = gtk_widget_get_window(w->widget);
#ifdef GDK_WINDOWING_X11
    if (g && GDK_IS_X11_WINDOW(g)) return static_cast<uint64_t>(gdk_x11_window_get_xid(g));
#endif
    (void)g;
    return std::unexpected(std::string("janela sem identificador nativo"));
  });
}

// Runs `body` as the body of an asynchronous function in the page, so it hands back a value with
// `return` and may use `await`. The main thread is turned away because WebKit delivers the result
// through the loop it would be blocking.
std::expected<json, std::string> DesktopShell::evaluate(std::string_view label, const std::string& body) {
  auto& i = *impl_;
  if (std::this_thread::get_id() == i.main_thread)
    return std::unexpected(std::string("evaluate não pode esperar no laço de janelas"));
  auto evaluation = std::make_shared<Evaluation>();
  auto result = evaluation->done.get_future();
  // The callback receives a heap-allocated shared pointer of its own, which on_evaluated deletes.
  auto started = i.act(label, [evaluation, body](Window& w) {
    webkit_web_view_call_async_javascript_function(w.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_evaluated, new std::shared_ptr<Evaluation>(evaluation));
  });
  if (!started) return std::unexpected(started.error());
  // Has no time limit of its own: the wait ends with the script's answer or with the loop.
  while (result.wait_for(50ms) != std::future_status::ready)
    if (i.ended) return std::unexpected(std::string(kLoopEnded));
  return result.get();
}

namespace {

struct FileChoice {
  std::promise<std::optional<fs::path>> done;
  bool answered = false;  // main thread only
};

void on_file_chosen(GtkDialog* dialog, gint response, gpointer data) {
  auto& choice = **static_cast<std::shared_ptr<FileChoice>*>(data);
  // A promise can be fulfilled once only; a second response would make set_value throw inside a
  // GTK callback.
  if (choice.answered) return;
  choice.answered = true;
  std::optional<fs::path> chosen;
  // Cancelling or closing the dialog leaves `chosen` empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  choice.done.set_value(std::move(chosen));
  // Comes last: destroying the dialog drops the signal connection and with it the pointer that
  // `choice` refers to.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::optional<fs::path> DesktopShell::choose_file(const platform::FileDialog& d) {
  auto& i = *impl_;
  // The main thread runs the dialog; it cannot also wait for it.
  if (std::this_thread::get_id() == i.main_thread) return std::nullopt;
  auto choice = std::make_shared<FileChoice>();
  auto result = choice->done.get_future();
  // The description is copied into the work, since this function may return while the dialog is
  // still open.
  const bool posted = i.post([&i, choice, d] {
    Window* main = i.find("main");
    // A hidden main window cannot serve as parent, so the dialog then stands on its own.
    GtkWindow* parent = main && gtk_widget_get_visible(main->widget) ? GTK_WINDOW(main->widget) : nullptr;
    const bool save = d.purpose == platform::FileDialog::Purpose::save;
    const bool folder = d.purpose == platform::FileDialog::Purpose::folder;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        d.title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Cancelar", GTK_RESPONSE_CANCEL, save ? "_Salvar" : folder ? "_Selecionar" : "_Abrir", GTK_RESPONSE_ACCEPT,
        nullptr);
    if (!d.initial_folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), d.initial_folder.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (!d.proposed_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), d.proposed_name.c_str());
    }
    // The filter gets its own copy of the extension list and deletes it when it is destroyed,
    // because GTK calls the test for as long as the dialog is open.
    if (!d.extensions.empty()) {
      // GTK's patterns tell letter case apart; "Logo.PNG" must still show.
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, d.filter_name.c_str());
      gtk_file_filter_add_custom(
          filter, GTK_FILE_FILTER_DISPLAY_NAME,
          [](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
            const auto* exts = static_cast<const std::vector<std::string>*>(data);
            return info->display_name && platform::has_listed_extension(info->display_name, *exts);
          },
          new std::vector<std::string>(d.extensions),
          [](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    if (d.offer_all_files) {
      GtkFileFilter* all = gtk_file_filter_new();
      gtk_file_filter_set_name(all, "Todos os arquivos (*.*)");
      gtk_file_filter_add_pattern(all, "*");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
    }
  // The connection owns this copy of the shared pointer; the function below it deletes the copy
  // when the connection ends.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_chosen), new std::shared_ptr<FileChoice>(choice),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FileChoice>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
    gtk_window_present_with_time(GTK_WINDOW(dialog), user_time(dialog));
  });
  if (!posted) return std::nullopt;
  // Waits as long as the user takes. An empty result stands for a cancelled dialog as well as for
  // a loop that has ended.
  while (result.wait_for(50ms) != std::future_status::ready)
    if (i.ended) return std::nullopt;
  return result.get();
}

bool DesktopShell::exists(std::string_view label) {
  // Also false once the loop has ended.
  return impl_->on_main([i = impl_.get(), l = std::string(label)] { return i->find(l) != nullptr; });
}

// Answers come back by value: a wait given up when the loop ends must leave
// nothing behind that the main thread could still write to.
template <class F>
static std::expected<bool, std::string> query(DesktopShell::Impl& i, std::string_view label, F f) {
  return i.on_main([&i, l = std::string(label), f]() -> std::expected<bool, std::string> {
    Window* w = i.find(l);
    if (!w) return std::unexpected(std::string(kNoWindow));
    return f(*w);
  });
}

std::expected<bool, std::string> DesktopShell::is_visible(std::string_view label) {
  // This is GTK's own flag, which stays true for a window that is merely minimized.
  return query(*impl_, label, [](Window& w) -> bool { return gtk_widget_get_visible(w.widget); });
}

std::expected<bool, std::string> DesktopShell::is_fullscreen(std::string_view label) {
  return query(*impl_, label, [](Window& w) { return w.fullscreen; });
}

ShellPlatform::Status DesktopShell::show(std::string_view label) {
  return impl_->act(label, [](Window& w) { gtk_widget_show(w.widget); });
}

ShellPlatform::Status DesktopShell::focus(std::string_view label) {
  // For a hidden window this does nothing and still reports success.
  return impl_->act(label, [i = impl_.get()](Window& w) { i->focus_now(w); });
}

ShellPlatform::Status DesktopShell::minimize(std::string_view label) {
  return impl_->act(label, [](Window& w) { gtk_window_iconify(GTK_WINDOW(w.widget)); });
}

ShellPlatform::Status DesktopShell::maximize(std::string_view label) {
  return impl_->act(label, [](Window& w) { gtk_window_maximize(GTK_WINDOW(w.widget)); });
}

ShellPlatform::Status DesktopShell::close(std::string_view label) {
  return impl_->on_main([i = impl_.get(), l = std::string(label)]() -> Status {
    Window* w = i->find(l);
    if (!w) return std::unexpected(std::string(kNoWindow));
    // A close stopped by the handler is not an error to the caller. When it goes ahead, destroying
    // the widget runs on_destroy, which frees the Window and may end the loop.
    if (i->close_stopped(l)) return {};
    // Not gtk_window_close: it does nothing for a window never shown (the
    // splash when the start-up was quick).
    gtk_widget_destroy(w->widget);
    return {};
  });
}

ShellPlatform::Status DesktopShell::set_fullscreen(std::string_view label, bool on) {
  return impl_->act(label, [on](Window& w) {
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(w.widget));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w.widget));
    // Recorded at once, because a window not yet shown gets no state event that would set it.
    w.fullscreen = on;
  });
}

ShellPlatform::Status DesktopShell::set_resizable(std::string_view label, bool on) {
  return impl_->act(label, [on](Window& w) { gtk_window_set_resizable(GTK_WINDOW(w.widget), on); });
}

ShellPlatform::Status DesktopShell::set_default_icon_on_all() {
  return impl_->on_main([i = impl_.get()]() -> Status {
    // Doubles as the check for whether the icon was already loaded; only the list is ours to free,
    // not the pictures in it.
    GList* icons = gtk_window_get_default_icon_list();
    if (!icons) {
      if (auto r = i->load_default_icon(); !r) {
        if (!i->icon_warned)
          std::fprintf(stderr, "[Quintavelor] Ícone padrão das janelas não carregado: %s\n", r.error().c_str());
        // Later failures are still returned but no longer printed.
        i->icon_warned = true;
        return std::unexpected(r.error());
      }
      icons = gtk_window_get_default_icon_list();
    }
    for (auto& [label, w] : i->windows) gtk_window_set_icon_list(GTK_WINDOW(w->widget), icons);
    g_list_free(icons);
    return {};
  });
}

ShellPlatform::Status DesktopShell::eval_script(std::string_view label, const std::string& script) {
  // Sent without a callback: success means that the script was handed to WebKit, and errors inside
  // it are not reported. evaluate() is the way to get a result.
  return impl_->act(label, [script](Window& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

ShellPlatform::Status DesktopShell::emit_to(std::string_view label, std::string_view event, const json& payload) {
  return eval_script(label, delivery_script(event, payload));
}

ShellPlatform::Status DesktopShell::emit_all(std::string_view event, const json& payload) {
  // The script is built once on the calling thread, so `payload` is not needed after that, and the
  // same text goes to each window.
  return impl_->on_main([i = impl_.get(), script = delivery_script(event, payload)]() -> Status {
    for (auto& [label, w] : i->windows)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    return {};
  });
}

void DesktopShell::request_exit(int code) {
  // Stored before the quit is posted, so run() finds the code when the loop ends. Asked before the
  // loop has started, the quit takes effect as soon as it runs.
  impl_->exit_code = code;
  (void)impl_->post([i = impl_.get()] { i->quit(); });
}

}  // namespace qv::app
