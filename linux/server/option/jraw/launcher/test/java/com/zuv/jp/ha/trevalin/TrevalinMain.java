// Test stand-in for the Java resource agent's main class: writes what it was
// given to the file named by -Dtrevalin.out, and throws with
// -Dtrevalin.mode=throw.
package com.zuv.jp.ha.trevalin;

import java.io.FileWriter;
import java.io.PrintWriter;

public class TrevalinMain {
    public static void main(String[] args) throws Exception {
        try (PrintWriter w = new PrintWriter(new FileWriter(System.getProperty("trevalin.out")))) {
            w.println("args=" + String.join("|", args));
            w.println("class.path=" + System.getProperty("java.class.path"));
            w.println("library.path=" + System.getProperty("java.library.path"));
            w.println("extra=" + System.getProperty("trevalin.extra"));
            w.println("last=" + System.getProperty("trevalin.f58"));
        }
        if ("throw".equals(System.getProperty("trevalin.mode"))) {
            throw new IllegalStateException("agent failed");
        }
    }
}
