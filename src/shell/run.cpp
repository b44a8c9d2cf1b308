#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "config/app_config.hpp"
#include "shell/desktop_shell.hpp"
#include "util/allocator.hpp"

namespace kesa::shell {

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

namespace {

std::unique_ptr<config::Context> build_configuration() {
    struct Job {
        std::optional<std::expected<config::Context, Error>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result = config::build_context(config::AssetStore());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
        end_process(101);
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::cerr << "Kesa: the generated configuration failed during creation: "
                  << (job.result ? job.result->error().text : std::string("no result")) << "\n";
        end_process(101);
    }
    return std::make_unique<config::Context>(std::move(**job.result));
}

struct Running {
    config::Context* context;
    DesktopShell* shell = nullptr;
};

}  // namespace

void run() {
    settle_allocator();
    std::unique_ptr<config::Context> context = build_configuration();

    // The window's WM_CLASS ("kesa", "Kesa") is what the desktop entry's StartupWMClass names,
    // whatever the executable is called.
    g_set_prgname("kesa");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "Kesa desktop exited with error: cannot open the display\n";
        end_process(1);
    }
    gdk_set_program_class("Kesa");
    GtkApplication* application =
        gtk_application_new(context->identity.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_set_application_name(context->identity.product_name.c_str());
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        std::cerr << "Kesa desktop exited with error: " << (error ? error->message : "unknown")
                  << "\n";
        g_clear_error(&error);
        end_process(1);
    }

    // Both live until the process ends.
    auto* running = new Running{context.release()};
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         auto* r = static_cast<Running*>(data);
                         if (r->shell != nullptr) {
                             r->shell->on_second_instance();
                             return;
                         }
                         r->shell = new DesktopShell(GTK_APPLICATION(app), *r->context);
                         r->shell->create_main_window();
                         if (auto setup = r->shell->setup_app(); !setup) {
                             // Another program holds the library, the lock file's name is
                             // taken, or the library cannot be opened: say so, and end once
                             // read.
                             if (setup.error().library_in_use) {
                                 r->shell->show_library_in_use([] { end_process(1); });
                                 return;
                             }
                             if (setup.error().lock_not_a_file) {
                                 r->shell->show_lock_not_a_file([] { end_process(1); });
                                 return;
                             }
                             if (setup.error().lock_not_opened) {
                                 r->shell->show_lock_not_opened([] { end_process(1); });
                                 return;
                             }
                             std::cerr << "Failed to setup app: " << setup.error().text << "\n";
                             // Started from the desktop, standard error goes nowhere.
                             r->shell->show_start_failed(setup.error().sentence,
                                                         [] { end_process(101); });
                         }
                     }),
                     running);
    // The end of the session (SIGTERM, or SIGHUP from a terminal) and Ctrl+C end the program as
    // its "quit" does, once the page's saves are in; before the window exists, at once.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(
            signal,
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<Running*>(data);
                if (r->shell != nullptr)
                    r->shell->quit_after_saves();
                else
                    g_application_quit(g_application_get_default());
                return G_SOURCE_CONTINUE;
            },
            running);
    // A second launch only activates the running instance and ends here with status 0.
    int status = g_application_run(G_APPLICATION(application), 0, nullptr);
    end_process(status);
}

}  // namespace kesa::shell
