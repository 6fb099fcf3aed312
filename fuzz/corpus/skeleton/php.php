<?php
namespace App;

class U {
    public function show($id) {
        return $id;
    }
}
