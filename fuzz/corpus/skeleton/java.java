package a;

import java.util.List;

public class A {
    private int x;
    public int get() {
        return x;
    }
}
