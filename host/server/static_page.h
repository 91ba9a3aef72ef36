// The one page the front serves at "/": log in, name a share, list its
// snapshots with their descriptions, and see the history of one file, all
// through fetch() against /api. It loads nothing from anywhere else.
//
// What it shows comes from the server and from the address bar, so it
// never builds markup from text: every value goes into the page through
// textContent or an input's value, which the browser never parses as HTML.
// Its script and style carry a nonce that the front draws for each answer
// and names in the Content-Security-Policy, so that no other script runs.
//
// The address's fragment may fill the form in:
// "/#share=/demo&real_path=/srv/demo&file=/demo/notes.txt".
#pragma once

#include <string>

namespace orva {

namespace static_page {

constexpr const char kNonceMark[] = "@NONCE@";

constexpr const char kTemplate[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Snapshots</title>
<style nonce="@NONCE@">
body { font-family: sans-serif; margin: 2em auto; max-width: 52em; padding: 0 1em; color: #222; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
form { margin: 0.6em 0; }
label { margin-right: 0.8em; }
input[type=text], input[type=password] { width: 16em; }
table { border-collapse: collapse; margin-top: 0.5em; min-width: 60%; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.6em; text-align: left; }
th { background: #eee; }
.error { color: #a00; }
.note { color: #555; }
[hidden] { display: none; }
</style>
</head>
<body>
<h1>Snapshots</h1>

<section id="login-view">
<form id="login-form">
<label>User <input type="text" id="user" autocomplete="username" required></label>
<label>Password <input type="password" id="password" autocomplete="current-password" required></label>
<button type="submit">Log in</button>
</form>
<p id="login-status" class="error"></p>
</section>

<section id="work-view" hidden>
<p>Logged in as <strong id="who"></strong> <button type="button" id="logout">Log out</button></p>

<h2>Share</h2>
<form id="share-form">
<label>Share <input type="text" id="share" placeholder="/photos" required></label>
<label>Its real path <input type="text" id="real-path" placeholder="/srv/vol1/photos" required></label>
<button type="submit">List snapshots</button>
</form>
<p id="share-status" class="note"></p>
<table id="snapshots" hidden>
<thead><tr><th>Snapshot</th><th>Description</th></tr></thead>
<tbody></tbody>
</table>

<h2>History of a file</h2>
<form id="history-form">
<label>File <input type="text" id="file" placeholder="/photos/a.txt" required></label>
<button type="submit">Show history</button>
</form>
<p id="history-status" class="note"></p>
<table id="history" hidden>
<thead><tr><th>Snapshot</th><th>Modified</th></tr></thead>
<tbody></tbody>
</table>
</section>

<script nonce="@NONCE@">
"use strict";
const API = "ORVA.Quillbay.Snapshot";
const NOT_LOGGED_IN = 1910;
const $ = (id) => document.getElementById(id);

// Every answer is {"code": N, "data": V}; one that is not JSON (a proxy in
// between, say) is turned into that form too.
async function post(url, body) {
  let response;
  try {
    response = await fetch(url, {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    });
  } catch (e) {
    return {code: -1, data: {message: "the server cannot be reached"}};
  }
  try {
    return await response.json();
  } catch (e) {
    return {code: -1, data: {message: "HTTP status " + response.status}};
  }
}

function callApi(method, params) {
  return post("/api", {api: API, version: 1, method: method, params: params});
}

function explain(answer) {
  const data = answer.data;
  if (data && typeof data.message === "string") {
    return "error " + answer.code + ": " + data.message;
  }
  return "error " + answer.code + (data === undefined || data === null ? "" : ": " + JSON.stringify(data));
}

function showLoggedIn(user) {
  $("who").textContent = user;
  $("login-view").hidden = user !== "";
  $("work-view").hidden = user === "";
}

// An answer that says the session is gone sends the user back to the
// login form; every other error is shown where it happened.
function failed(answer, status) {
  if (answer.code === NOT_LOGGED_IN) {
    showLoggedIn("");
    $("login-status").textContent = "Please log in again.";
    return;
  }
  status.textContent = explain(answer);
  status.className = "error";
}

function fillTable(table, rows) {
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const cells of rows) {
    const row = body.insertRow();
    for (const text of cells) row.insertCell().textContent = String(text);
  }
  table.hidden = rows.length === 0;
}

function note(status, text) {
  status.textContent = text;
  status.className = "note";
}

$("login-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const user = $("user").value;
  const answer = await post("/api/login", {user: user, password: $("password").value});
  $("password").value = "";
  if (answer.code !== 0) {
    $("login-status").textContent = explain(answer);
    return;
  }
  $("login-status").textContent = "";
  showLoggedIn(user);
});

$("logout").addEventListener("click", async () => {
  await post("/api/logout", {});
  fillTable($("snapshots"), []);
  fillTable($("history"), []);
  showLoggedIn("");
});

$("share-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const status = $("share-status");
  note(status, "Listing...");
  const answer = await callApi("list", {path: $("share").value, real_path: $("real-path").value});
  if (answer.code !== 0) {
    fillTable($("snapshots"), []);
    failed(answer, status);
    return;
  }
  const items = answer.data && Array.isArray(answer.data.items) ? answer.data.items : [];
  fillTable($("snapshots"), items.map((item) => [item.time, item.desc]));
  note(status, items.length === 0 ? "No snapshots to show." : items.length + " snapshot(s).");
});

$("history-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const status = $("history-status");
  note(status, "Looking...");
  const answer = await callApi("history", {path: $("file").value});
  if (answer.code !== 0) {
    fillTable($("history"), []);
    failed(answer, status);
    return;
  }
  const items = answer.data && Array.isArray(answer.data.items) ? answer.data.items : [];
  fillTable($("history"), items.map((item) => [item.stime, String(item.mtime).trim()]));
  note(status, items.length === 0 ? "No snapshot holds this file." : items.length + " version(s).");
});

const given = new URLSearchParams(location.hash.slice(1));
$("share").value = given.get("share") || "";
$("real-path").value = given.get("real_path") || "";
$("file").value = given.get("file") || "";
</script>
</body>
</html>
)PAGE";

}  // namespace static_page

// The page with `nonce` in place of every mark: the value the answer's
// Content-Security-Policy names for 'nonce-...'. `nonce` must be base64 or
// hex text (it is not escaped).
inline std::string StaticPage(const std::string& nonce) {
    std::string page = static_page::kTemplate;
    const std::string mark = static_page::kNonceMark;
    for (size_t at = page.find(mark); at != std::string::npos;
         at = page.find(mark, at + nonce.size())) {
        page.replace(at, mark.size(), nonce);
    }
    return page;
}

}  // namespace orva
