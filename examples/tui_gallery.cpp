// SPDX-License-Identifier: Apache-2.0
// Shows every widget of the toolkit; ctrl+t switches between the dark and
// the light theme, ctrl+o opens a modal question, ctrl+q quits.
#include <cstdio>
#include <exception>

#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/log_view.h"
#include "tui/widgets/markdown_view.h"
#include "tui/widgets/progress_bar.h"
#include "tui/widgets/static.h"
#include "tui/widgets/tabs.h"

using namespace mrn::tui;

namespace {

// Builds a tabbed app of sample widgets and keeps it moving with two timers. compose() creates the
// widget tree, keeps pointers to the few widgets that change later, and registers key bindings and
// message handlers. After mounting, one timer feeds this text piece by piece to the Markdown view
// and moves the progress bar with it, while the other adds log lines. A modal dialog hands a bool
// back to the app, which reports it in a notification.
const char* kAnswer =
    "# 流式 Markdown\n\n"
    "这段文字以小块的方式**逐步到达**，只有最后一个块会被重新渲染。"
    "Links such as [the toolkit notes](https://example.org/tui) are clickable where the terminal supports it.\n\n"
    "- 支持 *强调*、**加粗**、~~删除线~~ 和 `行内代码`\n"
    "- [x] 任务列表\n"
    "- [ ] 嵌套列表\n"
    "  - 第二层\n\n"
    "> 引用块中的文字会带有一条竖线。\n\n"
    "```python\n"
    "def greet(name: str) -> str:\n"
    "    # 问候\n"
    "    return f\"你好, {name}!\"\n"
    "```\n\n"
    "| 服务 | 端口 | 状态 |\n"
    "|------|-----:|:----:|\n"
    "| runtime | 8002 | 运行中 |\n"
    "| rag | 9988 | 已停止 |\n\n"
    "---\n\n"
    "![架构图](arch.png)\n";

// A yes or no question. Each way out shown here goes through dismiss() with a bool, which is the
// type Gallery::ask() casts the result to; passing another type would make that cast throw.
class QuestionDialog : public ModalScreen {
public:
    QuestionDialog() { add_type("QuestionDialog"); }
    void compose() override {
        auto box = mount(std::make_shared<Vertical>());
        box->set_id("dialog");
        auto text = box->mount(std::make_shared<Label>("确认执行这个操作吗？"));
        text->set_id("dialog-text");
        auto row = box->mount(std::make_shared<Horizontal>());
        row->set_id("dialog-buttons");
        row->mount(std::make_shared<Button>("取消"))->set_id("cancel");
        row->mount(std::make_shared<Button>("确认", ButtonVariant::Primary))->set_id("confirm");
        on<Button::Pressed>([this](Button::Pressed& m) {
            // Ends the message at the dialog. Gallery has a Button::Pressed handler of its own
            // that shows a notice, and the dialog's buttons are not meant for it.
            m.stop();
            // The answer depends on the button's id, not its label, so the texts can be changed
            // freely but "confirm" must match the id set above. Any other button counts as no.
            dismiss(m.button->id() == "confirm");
        });
        bind("escape", "取消", [this] { dismiss(false); });
    }
};

class Gallery : public App {
public:
    void compose() override {
        set_title("控件示例 Widget gallery");
        auto& s = default_screen();
        s.mount(std::make_shared<Header>());
        auto tabs = s.mount(std::make_shared<TabbedContent>());
        tabs->set_id("body");

        auto widgets = std::make_shared<ScrollView>();
        auto inputs = widgets->mount(std::make_shared<Vertical>());
        inputs->add_class("section");
        inputs->set_border_title("输入");
        auto r1 = inputs->mount(std::make_shared<Horizontal>());
        r1->add_class("row");
        r1->mount(std::make_shared<Label>("Base URL:"))->add_class("field-label");
        r1->mount(std::make_shared<Input>("", "例如：http://127.0.0.1:8002"));
        auto r2 = inputs->mount(std::make_shared<Horizontal>());
        r2->add_class("row");
        r2->mount(std::make_shared<Label>("API Key:"))->add_class("field-label");
        r2->mount(std::make_shared<Input>("", "API 访问密钥，可选", true));

        auto buttons = widgets->mount(std::make_shared<Vertical>());
        buttons->add_class("section");
        buttons->set_border_title("按钮");
        auto r3 = buttons->mount(std::make_shared<Horizontal>());
        r3->add_class("row");
        r3->mount(std::make_shared<Button>("默认"));
        r3->mount(std::make_shared<Button>("主要", ButtonVariant::Primary));
        r3->mount(std::make_shared<Button>("成功", ButtonVariant::Success));
        r3->mount(std::make_shared<Button>("警告", ButtonVariant::Warning));
        r3->mount(std::make_shared<Button>("错误", ButtonVariant::Error));
        r3->mount(std::make_shared<Button>("禁用"))->set_disabled(true);

        auto texts = widgets->mount(std::make_shared<Vertical>());
        texts->add_class("section");
        texts->set_border_title("文本");
        texts->mount(std::make_shared<Static>("纯文本从不解释方括号：[已中断] [bold]x[/]"));
        texts
            ->mount(std::make_shared<Static>(
                "标记文本：[bold]粗体[/] [italic]斜体[/] [white on green]► ✓ 智能问答[/white on green] "
                "[bright_green]  ✓ 当前[/bright_green] [link=https://example.org]链接[/link]",
                true))
            ->set_id("markup");
        progress_ = texts->mount(std::make_shared<ProgressBar>(100));
        progress_->set_id("progress");
        tabs->add_pane("widgets", "控件", widgets);

        auto md_scroll = std::make_shared<ScrollView>();
        md_scroll->set_focusable(true);
        md_ = md_scroll->mount(std::make_shared<MarkdownView>());
        md_->set_id("md");
        md_scroll_ = md_scroll;
        tabs->add_pane("markdown", "Markdown", md_scroll);

        log_ = std::make_shared<LogView>(true);
        log_->set_id("log-view");
        tabs->add_pane("log", "日志", log_);

        s.mount(std::make_shared<Footer>());

        bind("ctrl+q", "退出", [this] { exit(0); });
        bind("ctrl+t", "切换主题", [this] { set_dark(!dark()); });
        bind(Binding{"ctrl+o", "对话框", [this] { ask(); }, true, false, [this] { return screen_count() == 1; }, {}});
        bind("ctrl+n", "通知",
             [this] { notify("这是一条普通通知", "提示", Severity::Information, std::chrono::seconds(3)); });
        on<Button::Pressed>([this](Button::Pressed& m) {
            notify("按下了按钮「" + m.button->label() + "」", "",
                   m.button->variant() == ButtonVariant::Error     ? Severity::Error
                   : m.button->variant() == ButtonVariant::Warning ? Severity::Warning
                                                                   : Severity::Information,
                   std::chrono::seconds(2));
        });
        on<Input::Submitted>([this](Input::Submitted& m) { log_->write("[bold]提交:[/] " + m.value); });
        add_theme_listener([this](bool dark) { log_->write(dark ? "[yellow]主题: 深色[/]" : "[blue]主题: 浅色[/]"); });
    }

    void on_mount() override {
        // Stream the Markdown answer in small pieces, like a model would.
        stream_timer_ = set_interval(std::chrono::milliseconds(40), [this] {
            std::string_view all(kAnswer);
            // The tick after the last piece finds nothing left and cancels its own timer, so the
            // view and the progress bar are left alone from then on.
            if (streamed_ >= all.size()) {
                cancel_timer(stream_timer_);
                return;
            }
            // Takes 7 bytes, then moves the cut forward past continuation bytes so that no
            // character is split. The text starts with "# " and two three-byte characters; byte 7
            // is the last byte of the second, so the first piece grows to 8 bytes. A piece can
            // reach 10 bytes when a four-byte character starts at its seventh byte.
            size_t n = std::min<size_t>(7, all.size() - streamed_);
            while (streamed_ + n < all.size() && (static_cast<unsigned char>(all[streamed_ + n]) & 0xC0) == 0x80) ++n;
            md_->append(all.substr(streamed_, n));
            streamed_ += n;
            // After the append, so that the end scrolled to includes the new piece.
            md_scroll_->scroll_end();
            // streamed_ already counts this piece, so the last one brings the bar to exactly 100.
            progress_->set_progress(100.0 * static_cast<double>(streamed_) / static_cast<double>(all.size()));
        });
        set_interval(std::chrono::seconds(2), [this] {
            static const char* levels[] = {"[green]INFO[/]", "[yellow]WARN[/]", "[red]ERROR[/]"};
            // The level cycles with the counter: 0 is INFO, 1 is WARN, 2 is ERROR, and 4 is WARN
            // again.
            log_->write(std::string(levels[count_ % 3]) + " 第 " + std::to_string(count_) + " 条日志");
            ++count_;
        });
    }

private:
    void ask() {
        push_screen(std::make_shared<QuestionDialog>(), [this](std::any r) {
            // An empty result counts as no. The has_value() test must come first, because any_cast
            // on an empty std::any throws.
            bool yes = r.has_value() && std::any_cast<bool>(r);
            notify(yes ? "已确认" : "已取消", "对话框结果", yes ? Severity::Information : Severity::Warning);
        });
    }

    std::shared_ptr<MarkdownView> md_;
    std::shared_ptr<ScrollView> md_scroll_;
    std::shared_ptr<LogView> log_;
    std::shared_ptr<ProgressBar> progress_;
    // Byte offset into kAnswer of the next piece. It rests on a character boundary between ticks,
    // which is what lets the next piece start cleanly.
    size_t streamed_ = 0;
    // Kept so that the timer's callback can cancel itself; the log timer's id is not kept, as
    // nothing here stops it.
    TimerId stream_timer_ = 0;
    int count_ = 0;
};

}  // namespace

int main() {
    try {
        Gallery app;
        // Loaded before run() and inside the try block, so a std::exception thrown while loading
        // is reported like one from the running app: a message on stderr and exit status 1.
        app.load_stylesheet(MRN_GALLERY_CSS);
        return app.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "错误: %s\n", e.what());
        return 1;
    }
}
