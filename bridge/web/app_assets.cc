#include "bridge/web/app_assets.h"

namespace bridge {

const std::string_view kAppStyleSheet = R"css(:root {
  color-scheme: light dark;
  --fg: #1d1f23; --muted: #5b6270; --bg: #f6f7f9; --card: #ffffff; --line: #dde1e7;
  --accent: #6b3fd4; --accent-fg: #ffffff; --bad: #b3261e;
}
@media (prefers-color-scheme: dark) {
  :root { --fg: #e8e9ec; --muted: #a3a9b5; --bg: #15161a; --card: #1e2026; --line: #33363e;
          --accent: #a58bff; --accent-fg: #15161a; --bad: #ff8a80; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
       font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
header, main { max-width: 48rem; margin: 0 auto; padding: 0 1rem; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .75rem; padding-top: 1rem; }
header .home { font-weight: 700; font-size: 1.4rem; color: var(--accent); text-decoration: none; }
header .tagline { color: var(--muted); }
h1 { font-size: 1.6rem; line-height: 1.25; margin: .5rem 0; overflow-wrap: anywhere; }
h2 { font-size: 1.15rem; margin: 0 0 .5rem; }
section { background: var(--card); border: 1px solid var(--line); border-radius: .75rem;
          padding: 1rem; margin: 1rem 0; }
section.intro { background: none; border: 0; padding: 0; }
a { color: var(--accent); }
code { font: .9rem/1.4 ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace;
       overflow-wrap: anywhere; word-break: break-all; }
label { display: block; color: var(--muted); margin-bottom: .25rem; }
.field { display: flex; gap: .5rem; flex-wrap: wrap; }
input { flex: 1 1 14rem; min-width: 0; font: inherit; padding: .6rem .7rem; color: var(--fg);
        background: var(--bg); border: 1px solid var(--line); border-radius: .5rem; }
button, .button { font: inherit; font-weight: 600; padding: .6rem 1rem; border-radius: .5rem;
                  border: 0; background: var(--accent); color: var(--accent-fg); cursor: pointer;
                  text-decoration: none; display: inline-block; }
button.copy { padding: .2rem .6rem; font-size: .85rem; margin-left: .5rem; }
.copyable { display: inline-flex; align-items: center; flex-wrap: wrap; gap: .25rem;
            max-width: 100%; }
#relay .copyable code { font-size: 1.05rem; }
.note, .url, .status { color: var(--muted); }
.url { overflow-wrap: anywhere; font-size: .9rem; }
ul.feeds { list-style: none; margin: 0; padding: 0; }
li.feed { display: flex; flex-direction: column; gap: .2rem; padding: .75rem 0;
          border-top: 1px solid var(--line); }
li.feed:first-child { border-top: 0; }
li.feed .title { font-weight: 600; overflow-wrap: anywhere; }
li.feed .nip05 { font-size: .9rem; overflow-wrap: anywhere; }
li.failed .cause, .failure strong, p.failure { color: var(--bad); }
dl { display: grid; grid-template-columns: max-content 1fr; gap: .5rem 1rem; margin: 1rem 0; }
dt { color: var(--muted); }
dd { margin: 0; min-width: 0; }
@media (max-width: 34rem) { dl { grid-template-columns: 1fr; } dd { margin-bottom: .5rem; } }
.actions { display: flex; flex-wrap: wrap; gap: .5rem; }
.done { font-weight: 600; margin: 0; }
.more { margin: .75rem 0 0; }
footer { color: var(--muted); font-size: .9rem; padding: 1rem 0 2rem; overflow-wrap: anywhere; }
)css";

const std::string_view kAppScript = R"js('use strict';
// Copy buttons: each copies its data-copy value and says so for a moment.
(function () {
  function copyByHand(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let copied = false;
    try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
    area.remove();
    return copied;
  }
  function say(button, text) {
    button.textContent = text;
    setTimeout(function () { button.textContent = 'Copy'; }, 2000);
  }
  document.addEventListener('click', function (event) {
    const button = event.target.closest('button.copy[data-copy]');
    if (!button) return;
    const text = button.getAttribute('data-copy');
    const byHand = function () { say(button, copyByHand(text) ? 'Copied' : 'Select and copy'); };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(function () { say(button, 'Copied'); }, byHand);
    } else {
      byHand();
    }
  });
})();
)js";

const std::string_view kAppIcon =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'><rect width='32' height='32' "
    "rx='8' fill='#6b3fd4'/><circle cx='10' cy='22' r='3' fill='#fff'/><path d='M7 13a12 12 0 "
    "0 1 12 12M7 6a19 19 0 0 1 19 19' stroke='#fff' stroke-width='3.5' fill='none' "
    "stroke-linecap='round'/></svg>";

}  // namespace bridge
