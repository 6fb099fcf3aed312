/*
 * Copyright header.
 */
package com.example.app;

import java.util.List;
// top comment

@Service
public class OrderService extends Base implements Runnable {
    private static final int LIMIT = 10;
    private final List<String> names;

    @Override
    public void run() {
        for (String n : names) {
            process(n);
        }
    }

    public int size() { return names.size(); }

    void helper() {
        return count;
    }

    /** Docs. */
    public static class Inner {
        int value;
    }

    protected abstract String describe(int x);
}

interface Plain
{
    void go();
}

