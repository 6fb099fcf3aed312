/*
 * Tests DepGraph::extract_import_targets, which reads content line by line and collects the names
 * that import-like lines bring in. It covers Python, JavaScript, Rust, PHP, Ruby, Go, C and C#
 * forms, HTML attributes and Angular references, plus fixed marker names for cross-language
 * bridges. Results are compared as sets, so order and repeats do not matter. The last test checks
 * depgraph::detail::TripleFilter against the plain search occurs().
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "code_analysis/depgraph.h"
#include "code_analysis/line_rules.h"

namespace corvane {
namespace {

using Names = std::set<std::string>;

Names targets(std::string_view content) {
    // Copying into a std::set makes the comparison independent of StringSet's order.
    StringSet s = DepGraph::extract_import_targets(content);
    return Names(s.begin(), s.end());
}

struct Case {
    const char* content;
    Names expected;
};

void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(targets(c.content), c.expected) << c.content;
}

TEST(ImportTargets, NothingToRead) {
    check({
        {"", {}},
        {"\n\n  \r\n\t", {}},
        {"x = 1\nprint(x)", {}},
    });
}

TEST(ImportTargets, PythonAndScriptImports) {
    // Names after import are split on commas, and an alias after as gives way to the original
    // name; parentheses and semicolons stay as written. A star or a type-only import gives
    // nothing, and beside a braced list only the braced names count, so React is lost.
    check({
        {"from os.path import join, exists as ex", {"join", "exists"}},
        {"from . import *", {}},
        {"from x import (a, b)", {"(a", "b)"}},
        {"from a import b import c", {"b"}},  // up to the next " import "
        {"from a import  , b", {"b"}},
        {"import numpy as np", {"numpy"}},
        {"import os.path, sys", {"path", "sys"}},
        {"import java.util.List;", {"List;"}},
        {"import import x", {"x"}},
        {"import React from 'react'", {"React"}},
        {"import React, { useState } from 'react'", {"useState"}},
        {"import * as fs from 'fs'", {}},
        {"import type Foo from './foo'", {}},
        {"import { type A, B as C } from 'x'", {"type A", "B"}},
        {"import } from { x", {}},
        {"import { a from 'x'", {}},
        {"import \"C\"", {"\"C\"", "__cgo_bridge__"}},
    });
}

TEST(ImportTargets, UseAndRequire) {
    // Rust use keeps the last :: segment or each braced name, * included, while PHP backslash
    // paths stay whole. A destructured require keeps only its first name. A line holding require(
    // skips the statement rules, and Ruby require keeps the last path segment, extension included
    // for require_relative.
    check({
        {"use std::collections::HashMap;", {"HashMap"}},
        {"use std::io::{self, Read as R};", {"self", "Read"}},
        {"use a::*;", {"*"}},
        {"use a::{};", {}},
        {"use a::{b};;", {"b"}},
        {"use a::} {b", {}},
        {"use App\\Models\\User;", {"App\\Models\\User"}},
        {"const fs = require('fs');", {"fs"}},
        {"const { readFile, writeFile } = require('fs');", {"readFile"}},
        {"const { , b } = require('x')", {"b"}},
        {"const { a: b } = require('x')", {"a"}},
        {"let $ = require('jquery')", {}},
        {"var $http = require('http')", {"http"}},
        {"const x = await require('y')", {}},
        {"const = require('y')", {}},
        // A line with "require(" ends the statement rules whatever it holds.
        {"x = require('y')", {}},
        {"\"require(x)\"", {}},
        {"require 'json'", {"json"}},
        {"require \"lib/net/http\"", {"http"}},
        {"require_relative '../lib/tasks.rb'", {"tasks.rb"}},
    });
}

TEST(ImportTargets, PathsIncludesAndUsingDirectives) {
    // Quoted paths and includes give the last segment with the extension cut. using gives the last
    // dotted part only with a closing semicolon and no alias.
    check({
        {"\"github.com/mod/pkg/errors\"", {"errors"}},
        {"\"", {}},
        {"\"fmt\"", {"fmt"}},
        {"#include <sys/stat.h>", {"stat"}},
        {"#include <util/str_helpers.hpp>", {"str_helpers"}},
        {"#include \"config.h\"", {"config"}},
        {"using System.Collections.Generic;", {"Generic"}},
        {"using static System.Math;", {"Math"}},
        {"using Alias = Some.Type;", {}},
        {"using System", {}},
    });
}

TEST(ImportTargets, HtmlAndComponentReferences) {
    // app.bundle.js gives app, so everything from the first dot is cut; an unclosed quote gives
    // nothing. templateUrl and styleUrls match without regard to case, drop .component and keep
    // only the first entry.
    check({
        {"<script src=\"js/app.bundle.js\"></script>", {"app"}},
        {"<link rel=\"stylesheet\" href=\"css/index.css\">", {}},
        {"<link href='/css/site.css' data-src=\"img/logo.png\">", {"site", "logo"}},
        {"<script src=\"unclosed.js>", {}},
        {"<img src=\"a.png\">", {}},
        {"templateUrl: './hero-detail.component.html',", {"hero-detail"}},
        {"styleUrls: ['./a.component.css', './b.css']", {"a"}},
        {"TEMPLATEURL: 'x/index.html\"", {"index"}},
        {"templateUrl: \"x/index.html'", {}},  // the single quote opens
        {"templateUrl: nothing quoted", {}},
    });
}

TEST(ImportTargets, BridgeTokens) {
    // Marker lines add fixed bridge names alongside the ordinary targets, and one line can add
    // several. import "C" counts as the cgo bridge only when nothing but spaces follows it.
    check({
        {"#[pyfunction]", {"__pyo3_bridge__"}},
        {"use pyo3::prelude::*;", {"*", "__pyo3_bridge__"}},
        {"public native int add(int a, int b);", {"__jni_bridge__"}},
        {"native fn", {"__jni_bridge__"}},
        {"System.loadLibrary(\"m\");", {"__jni_bridge__"}},
        {"JNIEXPORT jint JNICALL Java_Math_add(JNIEnv *env)", {"__jni_bridge__"}},
        {"extern \"C\" {", {"__c_ffi__"}},
        {"extern \"c\" int f();", {"__c_ffi__"}},
        {"dlopen(handle)", {"__c_ffi__"}},
        {"lib = ctypes.CDLL(path)", {"__c_ffi__"}},
        {"import \"C\" ", {"\"C\"", "__cgo_bridge__"}},
        {"import \"C\"; x", {"\"C\"; x"}},
        {"#[wasm_bindgen]", {"__wasm_bridge__"}},
        {"#[napi]", {"__node_native__"}},
        {"const neon = require('neon::prelude')", {"neon", "__node_native__"}},
        {"#[pyclass] extern \"C\" wasm-bindgen", {"__pyo3_bridge__", "__c_ffi__", "__wasm_bridge__"}},
    });
}

TEST(ImportTargets, EveryLineAndEveryStage) {
    // Repeats across lines collapse, CRLF endings and surrounding whitespace are trimmed, and one
    // line can feed both the import rule and the script-tag rule.
    check({
        {"import os\r\nimport os\nfrom sys import path\n#include <os.h>\n", {"os", "path"}},
        {"  \u00A0import json  \t", {"json"}},
        {"import x <script src=\"lib/y.js\">", {"js\">", "y"}},
    });
}


// The triple filter answers occurs() exactly: it rules out only texts the
// content lacks.
TEST(LineRules, TripleFilterMatchesTheSearch) {
    std::mt19937 rng(9);
    // The alphabet has eleven bytes including two high ones, so queries can cut a multi-byte
    // sequence; subtracting 1 from sizeof leaves out the terminating NUL.
    const char alphabet[] = "ab#[\"C: \n\xC3\xA9";
    for (int round = 0; round < 300; ++round) {
        std::string content;
        for (int k = static_cast<int>(rng() % 200); k > 0; --k) content += alphabet[rng() % (sizeof alphabet - 1)];
        depgraph::detail::TripleFilter filter(content);
        for (int q = 0; q < 20; ++q) {
            std::string x;
            // Queries run from 0 to 5 bytes, the empty query included.
            for (int k = static_cast<int>(rng() % 6); k > 0; --k) x += alphabet[rng() % (sizeof alphabet - 1)];
            bool plain = depgraph::detail::occurs(content, x);
            ASSERT_EQ(filter.occurs(x), plain) << content << " / " << x;
            // For a query of three or more bytes that does occur, may_hold must never rule it out.
            if (plain && x.size() >= 3) ASSERT_TRUE(filter.may_hold(x));
        }
    }
}

}  // namespace
}  // namespace corvane
