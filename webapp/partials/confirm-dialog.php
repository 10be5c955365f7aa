<?php
// The one confirmation dialog of a page. confirmAction fills in its words
// and submits the waiting form when the user agrees.
declare(strict_types=1);

require_once __DIR__ . '/../config.php';
kelva_included_only(__FILE__);
?>
<div class="dialog-backdrop" x-data="confirmDialog" x-show="open" x-on:kelva-confirm.window="show" x-on:keydown.escape.window="cancel" x-cloak>
  <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-title">
    <h2 class="dialog-title" id="confirm-title" x-text="title">Confirm action</h2>
    <p class="dialog-text" x-text="message">Are you sure?</p>
    <div class="dialog-actions">
      <button class="btn btn-secondary" type="button" x-on:click="cancel" x-text="cancelLabel">Cancel</button>
      <button class="btn btn-primary" type="button" x-show="allowed" x-on:click="accept" x-text="confirmLabel">Confirm</button>
    </div>
  </div>
</div>
