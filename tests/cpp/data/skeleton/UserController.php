<?php
#
# Routes
declare(strict_types=1);

namespace App\Http;

use App\Logger;

/**
 * Handles users.
 */
#[Route('/users')]
final class UserController extends Controller {
    use Loggable;
    const LIMIT = 10;
    public const VERSION = 2;
    private array $items = [];
    private $x;

    public function run(): void {
        if ($this->x) {
            $this->log();
        }
    }

    abstract protected function name(): string;

    // helper
    static function make() {
        return new static();
    }
    public function tiny() { return 1; }
}

function render($view) {
    echo $view;
}

if ($debug) {
    function debug_dump() {
        var_dump(1);
    }
}
?>
